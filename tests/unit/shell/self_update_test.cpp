/*
 * Tests the self-update path from version rules to a real installer start: version comparison and
 * validation, manifest parsing, minisign signature checks, choice of download folder, and
 * download_and_install against a local HTTPS server. The helper classes run the minisign and
 * openssl command-line tools to make real keys, signatures and a TLS file server, and tests that
 * need those tools skip when they are absent. The SelfUpdateDownload fixture shares one key and
 * one server across its tests and publishes signed packages into the served folder. It also swaps
 * the installer start for a recorder, so each test can see which file would have run and with what
 * content.
 */
#include "shell/self_update.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "shell/minisign.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using vl::shell::SelfUpdateConfig;
using vl::shell::UpdateInfo;

namespace {

// Returns std::system's raw status, so callers only compare it with zero to mean success.
int run(const std::string& command) {
    return std::system(command.c_str());
}

// Encodes with libsodium's original base64 alphabet, padding included.
std::string base64(const std::string& bytes) {
    // sodium_base64_ENCODED_LEN counts the terminating NUL too: 3 input bytes give 5, which is
    // four characters plus the NUL.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // Drops that NUL so the string holds only the encoded characters, 4 in the 3-byte example.
    out.resize(out.size() - 1);
    return out;
}

// A key pair made by the minisign tool for this test alone.
class SigningKey {
  public:
    // minisign -G writes a fresh public and secret key file into dir, and -W leaves the secret key
    // unencrypted so signing needs no password prompt; ok() records whether the tool exited with
    // status 0.
    explicit SigningKey(const vl::test::TempDir& dir, const std::string& name)
        : pub_(dir / (name + ".pub")), sec_(dir / (name + ".key")) {
        ok_ = run("minisign -G -W -p '" + pub_.string() + "' -s '" + sec_.string() +
                  "' >/dev/null 2>&1") == 0;
    }
    bool ok() const { return ok_; }
    // Encodes the whole public key file, comment line included; the download tests pass the key to
    // SelfUpdateConfig in this form.
    std::string public_key_setting() const { return base64(vl::test::read_file(pub_)); }
    // Without a trusted comment the tool writes its default one (time stamp and file name).
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     const std::string& trusted_comment = "") const {
        auto sig = file.string() + ".minisig";
        // An empty trusted comment adds no -t option, so minisign writes its default comment; any
        // other text is passed quoted and becomes the trusted comment that the signature covers.
        std::string comment = trusted_comment.empty() ? "" : "-t '" + trusted_comment + "' ";
        // -l asks minisign for a legacy signature instead of the default prehashed one, so the
        // tests can check that verify_minisign accepts both kinds.
        run("minisign -S " + std::string(legacy ? "-l " : "") + comment + "-s '" + sec_.string() +
            "' -m '" + file.string() + "' -x '" + sig + "' >/dev/null 2>&1");
        return vl::test::read_file(sig);
    }

  private:
    std::filesystem::path pub_, sec_;
    bool ok_ = false;
};

// The shell builtin command -v exits with 0 only when the name resolves on PATH.
bool have_tool(const char* name) {
    return run(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

// What the release signs into the trusted comment of the package of `version`.
std::string release_comment(const std::string& version) {
    // Holds both the version and the package file name built from it; the download tests expect
    // the signed comment to match this text exactly, so a trailing space or another file name is
    // refused.
    return "version:" + version + " file:velmorandi-link-" + version + ".run";
}

std::expected<std::string, std::string> verify_file(const vl::shell::MinisignPublicKey& key,
                                                    const std::filesystem::path& path,
                                                    std::string_view signature) {
    // Opens the package read-only with close-on-exec and hands the descriptor to verify_minisign;
    // the descriptor is closed only when the open worked.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // On success the expected value holds the signature's trusted comment, which the
    // named-signature check below compares.
    auto result = vl::shell::verify_minisign(key, fd, signature);
    if (fd >= 0) close(fd);
    return result;
}

// openssl's built-in file server over TLS with a certificate made for 127.0.0.1.
class HttpsFileServer {
  public:
    explicit HttpsFileServer(const std::filesystem::path& root) : root_(root) {
        cert_ = root / "cert.pem";
        auto key = root / "key.pem";
        ok_ = run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                  "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                  key.string() + "' -out '" + cert_.string() + "' >/dev/null 2>&1") == 0;
        // Derives the port from the process id, so test processes with different ids mostly get
        // different ports: pid 43210 gives 20000 + 3210 = 23210, and every port lies in
        // 20000..39999.
        port_ = 20000 + static_cast<int>(getpid() % 20000);
        pid_ = fork();
        // In the child, the working directory becomes root so that -WWW paths resolve below it,
        // and the standard streams go to /dev/null before exec; a failure exits with 127 without
        // running the parent's cleanup.
        if (pid_ == 0) {
            if (chdir(root.c_str()) != 0) _exit(127);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0), dup2(devnull, 1), dup2(devnull, 2);
            std::string port = std::to_string(port_);
            execlp("openssl", "openssl", "s_server", "-quiet", "-accept", port.c_str(), "-WWW",
                   "-cert", cert_.c_str(), "-key", key.c_str(), nullptr);
            _exit(127);
        }
        // Polls by connecting up to 100 times at 50 ms, about 5 seconds; the constructor returns
        // even if the server never accepts.
        for (int i = 0; i < 100 && !accepting(); ++i)
            std::this_thread::sleep_for(50ms);
    }
    // A plain TCP connect to the loopback port with no TLS handshake, which succeeds once s_server
    // is listening.
    bool accepting() const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    }
    // Sends SIGKILL and then waitpid, so the server dies with the object and leaves no zombie
    // behind.
    ~HttpsFileServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // True only when the certificate was made and fork succeeded; it does not check that the
    // server accepts connections.
    bool ok() const { return ok_ && pid_ > 0; }
    // Uses the literal IP so the host matches the certificate's IP subject alternative name.
    std::string url(const std::string& file) const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/" + file;
    }
    std::string ca() const { return cert_.string(); }

  private:
    std::filesystem::path root_, cert_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool ok_ = false;
};

}  // namespace

// Per these cases, numeric parts compare as numbers (1.0.10 beats 1.0.9, 1.1 beats 1.0.9). A
// pre-release sorts below its own release but above older releases. Unparsable text and build
// metadata never count as newer.
TEST(SelfUpdate, OnlyStrictlyNewerVersionsCount) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    } cases[] = {
        {"1.0.1", "1.0.0", true},      {"1.0.0", "1.0.0", false},
        {"0.9.9", "1.0.0", false},     {"1.0.10", "1.0.9", true},
        {"1.1", "1.0.9", true},        {"2.0.0-rc1", "1.9.0", true},
        {"1.0.0-rc1", "1.0.0", false}, {"1.0.0", "1.0.0-rc1", true},
        {"x.y", "1.0.0", false},       {"1.0.0+build7", "1.0.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vl::shell::is_newer_version(c.candidate, c.current), c.newer)
            << c.candidate << " vs " << c.current;
}

TEST(SelfUpdate, ManifestNamesTheNewerReleaseOfThisPlatform) {
    SelfUpdateConfig config;
    config.current_version = "1.0.0";
    // The leading v of v1.2.0 is dropped, and the linux-x86_64 entry is the one chosen over the
    // Windows one.
    auto newer = vl::shell::parse_update_manifest(
        R"({"version":"v1.2.0","notes":"Fixes","platforms":{"linux-x86_64":{"url":"https://r/p","signature":"sig"},"windows-x86_64":{"url":"https://r/w","signature":"s"}}})",
        config);
    // There are two layers: the outer expected fails only for a malformed manifest, while an empty
    // inner optional means a well-formed manifest with no update, as for an equal version or a
    // manifest with no entry for this platform.
    ASSERT_TRUE(newer.has_value() && newer->has_value());
    EXPECT_EQ((*newer)->version, "1.2.0");
    EXPECT_EQ((*newer)->url, "https://r/p");
    EXPECT_EQ((*newer)->notes, "Fixes");
    auto same = vl::shell::parse_update_manifest(
        R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://r/p","signature":"s"}}})",
        config);
    EXPECT_TRUE(same.has_value() && !same->has_value());
    auto other_platform = vl::shell::parse_update_manifest(
        R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"https://r/w","signature":"s"}}})",
        config);
    EXPECT_TRUE(other_platform.has_value() && !other_platform->has_value());
    // Each of these is refused as malformed: empty text, a non-object, a numeric version, a
    // repeated version key, and a platform entry without a signature.
    for (const char* bad :
         {"", "[]", R"({"version":2})", R"({"version":"2.0.0","version":"3"})",
          R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://r"}}})"})
        EXPECT_FALSE(vl::shell::parse_update_manifest(bad, config).has_value()) << bad;
}

TEST(Minisign, AcceptsGoodSignaturesAndRejectsEveryTampering) {
    if (!have_tool("minisign")) GTEST_SKIP() << "minisign is not installed (scripts/setup adds it)";
    vl::test::TempDir dir;
    // The second, unrelated key supplies a signature that must fail against the release key.
    SigningKey key(dir, "release"), other(dir, "other");
    ASSERT_TRUE(key.ok() && other.ok());
    auto public_key =
        vl::shell::parse_minisign_public_key(vl::test::read_file(dir / "release.pub"));
    ASSERT_TRUE(public_key.has_value());
    auto package = dir / "package.run";
    vl::test::write_file(package, "#!/bin/sh\necho installed\n");
    auto good = key.sign(package);
    auto legacy = key.sign(package, /*legacy=*/true);
    auto foreign = other.sign(package);
    // Signs with a chosen trusted comment, so a successful verification must return exactly that
    // text.
    auto named = key.sign(package, false, release_comment("1.2.3"));
    EXPECT_TRUE(verify_file(*public_key, package, good).has_value());
    EXPECT_TRUE(verify_file(*public_key, package, legacy).has_value());
    EXPECT_EQ(verify_file(*public_key, package, named), release_comment("1.2.3"));
    EXPECT_FALSE(verify_file(*public_key, package, foreign).has_value());
    // The search string is 18 characters long, newline included, so the replace overwrites the
    // first character of the trusted comment text; the global signature covers that comment, so
    // the altered copy must fail.
    auto comment = good;
    comment.replace(comment.find("\ntrusted comment: ") + 18, 1, "X");
    EXPECT_FALSE(verify_file(*public_key, package, comment).has_value());
    // Refuses unparsable text, an empty signature, and the right line layout with no signature
    // data in it.
    for (const char* bad : {"garbage", "", "untrusted comment: a\n\ntrusted comment: b\n\n"})
        EXPECT_FALSE(verify_file(*public_key, package, bad).has_value()) << bad;
    // Changing the package after signing must break both the default and the legacy signature.
    vl::test::write_file(package, "#!/bin/sh\necho tampered\n");
    EXPECT_FALSE(verify_file(*public_key, package, good).has_value());
    EXPECT_FALSE(verify_file(*public_key, package, legacy).has_value());
}

// Each input is too short to hold a key: a single byte, empty text, bare line breaks, a comment
// with no key line, and a key line far shorter than a key.
TEST(Minisign, KeyParserRefusesShortAndEmptyInput) {
    for (std::string_view text :
         {std::string_view("\x01", 1), std::string_view(""), std::string_view("\n"),
          std::string_view("\r\n\n"), std::string_view("untrusted comment: key\n"),
          std::string_view("untrusted comment: key\nRWQ=\n")})
        EXPECT_FALSE(vl::shell::parse_minisign_public_key(text).has_value())
            << "input of " << text.size() << " bytes";
}

// Valid versions are dot-separated numeric parts with an optional hyphen and a pre-release of
// letters, digits, dots and hyphens. Empty parts, a leading v, build metadata, spaces, slashes,
// newlines and non-ASCII bytes are rejected, so the version, which names the saved package, adds
// no path parts.
TEST(SelfUpdate, OnlyWellFormedVersionsAreUsed) {
    struct Case {
        const char* version;
        bool valid;
    } cases[] = {
        {"1.2.3", true},           {"10", true},         {"2.0.0-rc.1", true},
        {"1.0.0-beta-2", true},    {"", false},          {"9.9.9-/../../x", false},
        {"1..2", false},           {".1", false},        {"1.", false},
        {"1.0-", false},           {"v1.0", false},      {"1.0.0+build7", false},
        {"1.0.0-rc 1", false},     {"1.0.0-a/b", false}, {"1.0.0\n", false},
        {"1.0.0-\xc3\xa9", false}, {"-rc1", false},      {"1.a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vl::shell::is_valid_version(c.version), c.valid) << c.version;

    SelfUpdateConfig config;
    config.current_version = "1.0.0";
    // Path-like versions are refused at parse time with the fixed error text, with or without a
    // leading v.
    for (const char* version : {"9.9.9-/../../x", "v9.9.9-/../../x", "2.0.0/x"}) {
        auto parsed = vl::shell::parse_update_manifest(
            std::string(R"({"version":")") + version +
                R"(","platforms":{"linux-x86_64":{"url":"https://r/p","signature":"s"}}})",
            config);
        ASSERT_FALSE(parsed.has_value()) << version;
        EXPECT_EQ(parsed.error(), "invalid update manifest: bad version");
    }
    vl::test::TempDir dir;
    config.download_dir = dir / "updates";
    int starts = 0;
    // The starter callback stands in for the real installer launch, and the counter shows whether
    // anything would have run.
    auto refused = vl::shell::download_and_install(
        config, UpdateInfo{"9.9.9-/../../x", "", "https://127.0.0.1:1/p", "s"},
        [&](const std::filesystem::path&) -> std::expected<void, std::string> {
            ++starts;
            return {};
        });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "invalid update version");
    EXPECT_EQ(starts, 0);
    // The version is checked before anything touches the disk, so the download folder is not even
    // created.
    EXPECT_FALSE(std::filesystem::exists(config.download_dir));
}

TEST(SelfUpdate, DownloadsGoToTheUsersOwnCacheFolderOrNowhere) {
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    } saved[] = {{"XDG_CACHE_HOME", {}}, {"HOME", {}}};
    // Saves both variables so the loop can change them and restore them afterwards.
    for (auto& s : saved)
        if (const char* v = std::getenv(s.name)) s.value = v;
    // A null value unsets the variable instead of setting it to empty.
    auto set = [](const char* name, const char* value) {
        value ? setenv(name, value, 1) : unsetenv(name);
    };
    struct Case {
        const char* cache;
        const char* home;
        const char* dir;
    } cases[] = {
        {"/c", "/h", "/c/app.id/updates"},
        {nullptr, "/h", "/h/.cache/app.id/updates"},
        {"", "/h", "/h/.cache/app.id/updates"},
        {"relative", "/h", "/h/.cache/app.id/updates"},
        {nullptr, nullptr, ""},
        {"", "", ""},
        {"relative", "also-relative", ""},
    };
    for (const auto& c : cases) {
        set("XDG_CACHE_HOME", c.cache);
        set("HOME", c.home);
        EXPECT_EQ(vl::shell::update_download_dir("app.id"), std::filesystem::path(c.dir))
            << (c.cache ? c.cache : "(unset)") << ", " << (c.home ? c.home : "(unset)");
    }
    for (auto& s : saved)
        set(s.name, s.value ? s.value->c_str() : nullptr);

    // Without a folder of the user's own nothing is downloaded; empty settings are no key.
    SelfUpdateConfig config;
    config.current_version = "1.0.0";
    // A text key of the expected shape; only its form matters here, since the refusal that follows
    // is about the folder.
    config.public_key = "untrusted comment: k\n" + base64("Ed" + std::string(40, '\x01')) + "\n";
    // No download_dir is set, and the URL points at port 1 on the loopback; the expected error
    // shows the folder is judged before any download starts.
    UpdateInfo update{"1.1.0", "", "https://127.0.0.1:1/p", ""};
    auto refused = vl::shell::download_and_install(config, update);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "no folder for update downloads: neither XDG_CACHE_HOME nor HOME is set");
    // An empty key fails with the key error even though the folder is also missing, so the key is
    // checked first, which also shows that the plain-text key above passed that check.
    config.public_key = "";
    refused = vl::shell::download_and_install(config, update);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "update key unusable: invalid public key");
}

// A release server with packages signed by the release key, shared by the download tests.
class SelfUpdateDownload : public ::testing::Test {
  protected:
    // Creates the shared key and server only when both tools are found; otherwise the pointers
    // stay null and SetUp skips every test.
    static void SetUpTestSuite() {
        if (!have_tool("minisign") || !have_tool("openssl")) return;
        keys_ = new vl::test::TempDir;
        www_ = new vl::test::TempDir;
        key_ = new SigningKey(*keys_, "release");
        vl::test::write_file(www_->path() / "update.json", "{}");
        server_ = new HttpsFileServer(www_->path());
    }
    // Deletes the server before the folder it serves and the key before its folder, then resets
    // the pointers.
    static void TearDownTestSuite() {
        delete server_;
        delete key_;
        delete www_;
        delete keys_;
        server_ = nullptr, key_ = nullptr, www_ = nullptr, keys_ = nullptr;
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << "needs minisign and openssl";
        // When the tools are present but key generation, certificate creation or fork failed, the
        // test fails instead of skipping.
        ASSERT_TRUE(key_->ok() && server_->ok());
    }

    // Puts `content` on the server as `file` and answers its signature file's text.
    std::string publish(const std::string& file, const std::string& content,
                        const std::string& trusted_comment) {
        vl::test::write_file(www_->path() / file, content);
        return key_->sign(www_->path() / file, false, trusted_comment);
    }
    UpdateInfo offer(const std::string& version, const std::string& file,
                     const std::string& signature) {
        return UpdateInfo{version, "", server_->url(file), signature};
    }
    SelfUpdateConfig config() const {
        SelfUpdateConfig config;
        config.public_key = key_->public_key_setting();
        config.current_version = "1.0.0";
        config.download_dir = downloads_ / "updates";
        config.extra_ca_file = server_->ca();
        return config;
    }
    // The recorder that replaces the real start keeps the path and the file's content at the
    // moment of the start, then reports success.
    std::expected<void, std::string> install(const SelfUpdateConfig& config,
                                             const UpdateInfo& update) {
        return vl::shell::download_and_install(
            config, update,
            [this](const std::filesystem::path& p) -> std::expected<void, std::string> {
                started_.push_back({p, vl::test::read_file(p)});
                return {};
            });
    }

    struct Start {
        std::filesystem::path path;
        std::string content;
    };
    // install fills this in call order, so an empty vector means nothing was started.
    std::vector<Start> started_;
    vl::test::TempDir downloads_;

    static inline vl::test::TempDir* keys_ = nullptr;
    static inline vl::test::TempDir* www_ = nullptr;
    static inline SigningKey* key_ = nullptr;
    static inline HttpsFileServer* server_ = nullptr;
};

TEST_F(SelfUpdateDownload, StartsOnlyAPackageWhoseSignatureHolds) {
    auto signature = publish("good.run", "#!/bin/sh\nexit 0\n", release_comment("1.1.0"));
    // An unsigned package with other content on the same server; offering it with the good
    // signature shows that a mismatch is refused.
    vl::test::write_file(www_->path() / "evil.run", "#!/bin/sh\nexit 1\n");
    auto config = this->config();

    // The signature is given base64-encoded here and as plain text elsewhere, and both forms are
    // accepted.
    auto installed = install(config, offer("1.1.0", "good.run", base64(signature)));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    ASSERT_EQ(started_.size(), 1u);
    // The saved file is named from the version, not from good.run in the URL.
    EXPECT_EQ(started_[0].path, config.download_dir / "velmorandi-link-1.1.0.run");
    EXPECT_EQ(started_[0].content, "#!/bin/sh\nexit 0\n");
    // The download folder is created owner-only, with mode 0700.
    EXPECT_EQ(std::filesystem::status(config.download_dir).permissions(),
              std::filesystem::perms::owner_all);

    EXPECT_FALSE(install(config, offer("1.1.0", "evil.run", signature)).has_value());
    EXPECT_EQ(started_.size(), 1u);
    // A failed check leaves no package in the folder.
    EXPECT_FALSE(std::filesystem::exists(config.download_dir / "velmorandi-link-1.1.0.run"));

    // Plain HTTP is refused and nothing starts.
    UpdateInfo plain_http{"1.1.0", "", "http://127.0.0.1:1/good.run", signature};
    EXPECT_FALSE(install(config, plain_http).has_value());
    EXPECT_EQ(started_.size(), 1u);

    // A manifest missing on the server makes check_for_update fail rather than report "no update".
    config.manifest_url = server_->url("missing.json");
    EXPECT_FALSE(vl::shell::check_for_update(config).has_value());
}

TEST_F(SelfUpdateDownload, RefusesAPackageSignedForAnotherRelease) {
    auto config = this->config();
    config.current_version = "1.2.0";
    const std::string old_package = "#!/bin/sh\necho 1.1.0\n";
    auto old_release = publish("old.run", old_package, release_comment("1.1.0"));
    auto undated = publish("undated.run", "#!/bin/sh\necho undated\n", "");
    // The version matches the offer, but the signed file name differs from the name that version
    // gives.
    auto other_file = publish("other.run", "#!/bin/sh\necho other\n",
                              "version:2.0.0 file:velmorandi-link-2.0.1.run");
    // The trailing space shows the trusted comment must match exactly.
    auto padded = publish("padded.run", "#!/bin/sh\necho padded\n", release_comment("2.0.0") + " ");
    struct Case {
        UpdateInfo update;
        const char* error;
    } cases[] = {
        {offer("2.0.0", "old.run", old_release),
         "the update package is signed for another release"},
        {offer("1.1.0", "old.run", old_release),
         "the update is not newer than the running version 1.2.0"},
        {offer("2.0.0", "undated.run", undated),
         "the update package is signed for another release"},
        {offer("2.0.0", "other.run", other_file),
         "the update package is signed for another release"},
        {offer("2.0.0", "padded.run", padded), "the update package is signed for another release"},
    };
    // After each refusal the download folder exists but is empty, so a refused package does not
    // stay behind.
    for (const auto& c : cases) {
        auto refused = install(config, c.update);
        ASSERT_FALSE(refused.has_value()) << c.update.url;
        EXPECT_EQ(refused.error(), c.error) << c.update.url;
        EXPECT_TRUE(std::filesystem::is_empty(config.download_dir)) << c.update.url;
    }
    EXPECT_TRUE(started_.empty());

    // The same package under the version it was signed for is a fine update from 1.0.0.
    config.current_version = "1.0.0";
    auto installed = install(config, offer("1.1.0", "old.run", old_release));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].content, old_package);
}

TEST_F(SelfUpdateDownload, RefusesADownloadFolderOthersCanWriteToOrReachThroughALink) {
    auto signature = publish("good.run", "#!/bin/sh\nexit 0\n", release_comment("1.1.0"));
    auto config = this->config();
    // Mode 0777 is refused, and so are 0720 and 0702, which show that a single write bit for group
    // or for others is enough.
    for (auto mode : {0777, 0720, 0702}) {
        // The folder persists across rounds, and chmod sets its mode anew each time.
        std::filesystem::create_directories(config.download_dir);
        ASSERT_EQ(chmod(config.download_dir.c_str(), static_cast<mode_t>(mode)), 0);
        auto refused = install(config, offer("1.1.0", "good.run", signature));
        ASSERT_FALSE(refused.has_value()) << std::oct << mode;
        EXPECT_EQ(refused.error(), "refusing the update folder " + config.download_dir.string() +
                                       ": other users can write to it");
        // The refused folder is left in place, still empty.
        EXPECT_TRUE(std::filesystem::is_empty(config.download_dir));
    }
    std::filesystem::remove(config.download_dir);
    std::filesystem::create_directory(downloads_ / "elsewhere");
    chmod((downloads_ / "elsewhere").c_str(), 0700);
    // The link's target is owner-only, so only the link itself can cause the refusal, which comes
    // from opening the folder rather than from the mode checks.
    std::filesystem::create_directory_symlink(downloads_ / "elsewhere", config.download_dir);
    auto linked = install(config, offer("1.1.0", "good.run", signature));
    ASSERT_FALSE(linked.has_value());
    EXPECT_TRUE(
        linked.error().starts_with("cannot open the update folder " + config.download_dir.string()))
        << linked.error();
    EXPECT_TRUE(started_.empty());
}

TEST_F(SelfUpdateDownload, RefusesADownloadFolderOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    auto signature = publish("good.run", "#!/bin/sh\nexit 0\n", release_comment("1.1.0"));
    auto config = this->config();
    std::filesystem::create_directories(config.download_dir);
    ASSERT_EQ(chmod(config.download_dir.c_str(), 0700), 0);
    // Hands the folder to a uid other than the root user running the test.
    ASSERT_EQ(chown(config.download_dir.c_str(), 65534, 65534), 0);
    auto refused = install(config, offer("1.1.0", "good.run", signature));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "refusing the update folder " + config.download_dir.string() +
                                   ": it belongs to another user");
    EXPECT_TRUE(std::filesystem::is_empty(config.download_dir));
    EXPECT_TRUE(started_.empty());
}

TEST_F(SelfUpdateDownload, RefusesAPackageOverTheSizeLimit) {
    auto config = this->config();
    config.max_package_bytes = 4096;
    // The trailing # turns the padding into a shell comment.
    std::string script = "#!/bin/sh\nexit 0\n#";
    // Pads the script to exactly 4096 bytes, and large.run gets one more byte, 4097; since 4096 is
    // accepted and 4097 refused, the limit is inclusive.
    std::string at_limit = script + std::string(4096 - script.size(), 'x');
    auto fits = publish("fits.run", at_limit, release_comment("1.1.0"));
    auto large = publish("large.run", at_limit + "x", release_comment("1.1.0"));

    auto refused = install(config, offer("1.1.0", "large.run", large));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the update package is larger than the limit of 4096 bytes");
    EXPECT_TRUE(std::filesystem::is_empty(config.download_dir));
    EXPECT_TRUE(started_.empty());

    auto installed = install(config, offer("1.1.0", "fits.run", fits));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].content, at_limit);
}

// The real start: the installer script runs from the checked file and finds itself by "$0".
TEST_F(SelfUpdateDownload, StartsTheCheckedInstallerScript) {
    vl::test::TempDir out;
    auto report = out / "installer-saw";
    // The installer copies its own file, found through $0, to a .part file and renames it, so the
    // report only ever appears complete.
    const std::string installer = "#!/bin/sh\ncat \"$0\" > '" + report.string() + ".part' && mv '" +
                                  report.string() + ".part' '" + report.string() + "'\n";
    auto signature = publish("installer.run", installer, release_comment("1.1.0"));
    auto config = this->config();
    // Without a starter callback the default start really runs the installer; the call returns
    // without waiting for it, hence the polling.
    auto installed =
        vl::shell::download_and_install(config, offer("1.1.0", "installer.run", signature));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    // Polls up to 600 times at 50 ms, 30 seconds in all.
    for (int i = 0; i < 600 && !std::filesystem::exists(report); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(report)) << "the installer did not run";
    // What the installer read through $0 is byte for byte the published package.
    EXPECT_EQ(vl::test::read_file(report), installer);
    // The saved package is owner-only, with read, write and execute.
    EXPECT_EQ(
        std::filesystem::status(config.download_dir / "velmorandi-link-1.1.0.run").permissions(),
        std::filesystem::perms::owner_all);
}

// Descriptors the program holds without close-on-exec (a socket as asio opens one, a file)
// stay out of the installer: it runs with the standard streams alone.
TEST_F(SelfUpdateDownload, TheInstallerGetsOnlyTheStandardStreams) {
    vl::test::TempDir out;
    auto report = out / "installer-pid";
    // Writes its pid and then execs sleep, so the same process stays alive for inspection through
    // /proc.
    const std::string installer = "#!/bin/sh\necho $$ > '" + report.string() + ".part' && mv '" +
                                  report.string() + ".part' '" + report.string() +
                                  "'\nexec sleep 60\n";
    auto signature = publish("installer.run", installer, release_comment("1.1.0"));
    // Both descriptors are opened without close-on-exec and stay open for the whole install, then
    // are closed.
    int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int file_fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(socket_fd, 0);
    ASSERT_GE(file_fd, 0);
    auto installed =
        vl::shell::download_and_install(config(), offer("1.1.0", "installer.run", signature));
    ::close(socket_fd);
    ::close(file_fd);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    for (int i = 0; i < 600 && !std::filesystem::exists(report); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(report)) << "the installer did not run";
    pid_t pid = std::stoi(vl::test::read_file(report));
    auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    // Right after the exec the loader still holds the libraries it opens: wait until sleep
    // itself is asleep (state S), by then nothing of its start is open.
    auto running_sleep = [&] {
        std::error_code ec;
        // The exe link names sleep only after the exec; a read error gives an empty path and so
        // false.
        if (std::filesystem::read_symlink(proc / "exe", ec).filename() != "sleep") return false;
        auto stat = vl::test::read_file(proc / "stat");
        // The process name in /proc/<pid>/stat sits in parentheses and may itself contain ')',
        // hence rfind. The state letter is two characters after it: in "1234 (sleep) S" the ')' is
        // at index 11 and the S at 13.
        auto end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
    };
    // Polls up to 600 times at 10 ms.
    for (int i = 0; i < 600 && !running_sleep(); ++i)
        std::this_thread::sleep_for(10ms);
    // Each entry name under /proc/<pid>/fd is an open descriptor number.
    std::set<std::string> open;
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd"))
        open.insert(entry.path().filename().string());
    // Kills and reaps the installer before the check, so a failed expectation leaves no stray
    // sleep.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Only descriptors 0, 1 and 2 are open, so neither the socket nor the file reached the
    // installer.
    EXPECT_EQ(open, (std::set<std::string>{"0", "1", "2"}));
}

// Every folder on the way down may be swapped by whoever can write to the one holding it.
TEST_F(SelfUpdateDownload, RefusesADownloadFolderBelowOneOthersCanChange) {
    auto signature = publish("good.run", "#!/bin/sh\nexit 0\n", release_comment("1.1.0"));
    auto shared = downloads_ / "shared";
    auto config = this->config();
    // The three levels below shared do not exist yet, so download_and_install must judge shared
    // before it creates them.
    config.download_dir = shared / "cache" / "app.id" / "updates";
    // As root, the folders the test makes belong to root, which decides the sticky case.
    const bool root = geteuid() == 0;
    struct Case {
        mode_t mode;
        uid_t owner;  // -1: the test's own user
        bool refused;
    } cases[] = {
        {0777, static_cast<uid_t>(-1), true},
        {01777, static_cast<uid_t>(-1), !root},  // sticky and shared: safe only when root's
        {0775, static_cast<uid_t>(-1), true},
        {0755, static_cast<uid_t>(-1), false},
        {0755, 65534, true},
        {0777, 65534, true},
        {01777, 65534, true},
    };
    for (const auto& c : cases) {
        if (c.owner != static_cast<uid_t>(-1) && !root) continue;  // handing over needs root
        // Every round starts from a fresh shared folder, so folders made by an earlier success do
        // not carry over.
        std::filesystem::remove_all(shared);
        std::filesystem::create_directory(shared);
        ASSERT_EQ(chmod(shared.c_str(), c.mode), 0);
        const bool foreign = c.owner != static_cast<uid_t>(-1);
        if (foreign) {
            ASSERT_EQ(chown(shared.c_str(), c.owner, 0), 0);
        }
        auto result = install(config, offer("1.1.0", "good.run", signature));
        auto what =
            (std::ostringstream() << std::oct << c.mode << (foreign ? ", another's" : ", own"))
                .str();
        if (!c.refused) {
            EXPECT_TRUE(result.has_value()) << what << ": " << result.error();
            continue;
        }
        ASSERT_FALSE(result.has_value()) << what;
        // Ownership by another user is reported ahead of writability: the foreign 0777 and 01777
        // cases expect the ownership message.
        const std::string why =
            !foreign ? "other users can write to the folder " + shared.string() + " above it"
                     : "the folder " + shared.string() + " above it belongs to another user";
        EXPECT_EQ(result.error(),
                  "refusing the update folder " + config.download_dir.string() + ": " + why)
            << what;
        // The refusal comes before anything is created below shared.
        EXPECT_FALSE(std::filesystem::exists(shared / "cache")) << what;
    }
    // Only 0755 owned by the test's user succeeds in every run, plus sticky 01777 when root, which
    // gives 2 starts as root and 1 otherwise.
    EXPECT_EQ(started_.size(), root ? 2u : 1u);
}
