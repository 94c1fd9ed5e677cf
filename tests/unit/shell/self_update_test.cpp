#include "shell/self_update.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "shell/minisign.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using vl::shell::SelfUpdateConfig;
using vl::shell::UpdateInfo;

namespace {

int run(const std::string& command) {
    return std::system(command.c_str());
}

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A key pair made by the minisign tool for this test alone.
class SigningKey {
  public:
    explicit SigningKey(const vl::test::TempDir& dir, const std::string& name)
        : pub_(dir / (name + ".pub")), sec_(dir / (name + ".key")) {
        ok_ = run("minisign -G -W -p '" + pub_.string() + "' -s '" + sec_.string() +
                  "' >/dev/null 2>&1") == 0;
    }
    bool ok() const { return ok_; }
    std::string public_key_setting() const { return base64(vl::test::read_file(pub_)); }
    std::string sign(const std::filesystem::path& file, bool legacy = false) const {
        auto sig = file.string() + ".minisig";
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec_.string() + "' -m '" +
            file.string() + "' -x '" + sig + "' >/dev/null 2>&1");
        return vl::test::read_file(sig);
    }

  private:
    std::filesystem::path pub_, sec_;
    bool ok_ = false;
};

bool have_tool(const char* name) {
    return run(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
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
        port_ = 20000 + static_cast<int>(getpid() % 20000);
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(root.c_str()) != 0) _exit(127);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0), dup2(devnull, 1), dup2(devnull, 2);
            std::string port = std::to_string(port_);
            execlp("openssl", "openssl", "s_server", "-quiet", "-accept", port.c_str(), "-WWW",
                   "-cert", cert_.c_str(), "-key", key.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 100 && !accepting(); ++i)
            std::this_thread::sleep_for(50ms);
    }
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
    ~HttpsFileServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_ && pid_ > 0; }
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
    auto newer = vl::shell::parse_update_manifest(
        R"({"version":"v1.2.0","notes":"Fixes","platforms":{"linux-x86_64":{"url":"https://r/p","signature":"sig"},"windows-x86_64":{"url":"https://r/w","signature":"s"}}})",
        config);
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
    for (const char* bad :
         {"", "[]", R"({"version":2})", R"({"version":"2.0.0","version":"3"})",
          R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://r"}}})"})
        EXPECT_FALSE(vl::shell::parse_update_manifest(bad, config).has_value()) << bad;
}

TEST(Minisign, AcceptsGoodSignaturesAndRejectsEveryTampering) {
    if (!have_tool("minisign")) GTEST_SKIP() << "minisign is not installed (scripts/setup adds it)";
    vl::test::TempDir dir;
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
    EXPECT_TRUE(vl::shell::verify_minisign_file(*public_key, package, good).has_value());
    EXPECT_TRUE(vl::shell::verify_minisign_file(*public_key, package, legacy).has_value());
    EXPECT_FALSE(vl::shell::verify_minisign_file(*public_key, package, foreign).has_value());
    auto comment = good;
    comment.replace(comment.find("\ntrusted comment: ") + 18, 1, "X");
    EXPECT_FALSE(vl::shell::verify_minisign_file(*public_key, package, comment).has_value());
    EXPECT_FALSE(vl::shell::verify_minisign_file(*public_key, package, "garbage").has_value());
    vl::test::write_file(package, "#!/bin/sh\necho tampered\n");
    EXPECT_FALSE(vl::shell::verify_minisign_file(*public_key, package, good).has_value());
}

TEST(SelfUpdate, StartsOnlyAPackageWhoseSignatureHolds) {
    if (!have_tool("minisign") || !have_tool("openssl"))
        GTEST_SKIP() << "needs minisign and openssl";
    vl::test::TempDir dir;
    SigningKey key(dir, "release");
    ASSERT_TRUE(key.ok());
    vl::test::TempDir www;
    vl::test::write_file(www / "good.run", "#!/bin/sh\nexit 0\n");
    vl::test::write_file(www / "evil.run", "#!/bin/sh\nexit 1\n");
    auto signature = key.sign(www / "good.run");
    vl::test::write_file(www / "update.json", "{}");
    HttpsFileServer server(www.path());
    ASSERT_TRUE(server.ok());

    SelfUpdateConfig config;
    config.public_key = key.public_key_setting();
    config.current_version = "1.0.0";
    config.download_dir = dir / "downloads";
    config.extra_ca_file = server.ca();
    std::vector<std::filesystem::path> started;
    auto starter = [&](const std::filesystem::path& p) -> std::expected<void, std::string> {
        started.push_back(p);
        return {};
    };

    UpdateInfo good{"1.1.0", "", server.url("good.run"), base64(signature)};
    auto installed = vl::shell::download_and_install(config, good, starter);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(vl::test::read_file(started[0]), "#!/bin/sh\nexit 0\n");

    UpdateInfo tampered{"1.1.0", "", server.url("evil.run"), signature};
    auto refused = vl::shell::download_and_install(config, tampered, starter);
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(started.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(config.download_dir / "velmorandi-link-1.1.0.run"));

    UpdateInfo plain_http{"1.1.0", "", "http://127.0.0.1:1/good.run", signature};
    EXPECT_FALSE(vl::shell::download_and_install(config, plain_http, starter).has_value());
    EXPECT_EQ(started.size(), 1u);

    config.manifest_url = server.url("missing.json");
    EXPECT_FALSE(vl::shell::check_for_update(config).has_value());
}
