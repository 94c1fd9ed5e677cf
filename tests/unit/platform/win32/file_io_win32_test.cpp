/*
 * Tests FileWriter and read_file_bytes on Windows: writing in pieces, truncation when the file is
 * created again, the sharing an open writer allows, and failures on missing paths. It also checks
 * file_name_text's UTF-8 text and that a Sha256 fed in chunks gives the same digest as sha256_hex.
 */
#include "platform/file_io.hpp"

#include <gtest/gtest.h>

#include "firmware/sha256.hpp"
#include "win32_test_support.hpp"

namespace vl::platform {
namespace {

TEST(FileIoWin32, WrittenInPiecesAndReadBackWhole) {
    test::TempDir dir;
    const auto path = dir.path() / "firmware-1.2.bin.tmp";
    auto writer = FileWriter::create(path);
    ASSERT_TRUE(writer) << writer.error();
    const std::string piece(100000, '\x5a');
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(writer->write_all(piece));
    EXPECT_FALSE(writer->close());
    EXPECT_FALSE(writer->is_open());
    auto bytes = read_file_bytes(path);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, piece + piece + piece);

    // Creating again truncates.
    ASSERT_TRUE(FileWriter::create(path));
    // value_or("?") turns a failed read into "?" so that it fails the comparison.
    EXPECT_EQ(read_file_bytes(path).value_or("?"), "");
}

// A partial download may be written by another handle, renamed into place or deleted while
// the download still holds it open.
TEST(FileIoWin32, AnOpenFileSharesWritingRenamingAndDeleting) {
    test::TempDir dir;
    const auto partial = dir.path() / "firmware-1.2.bin.tmp";
    auto writer = FileWriter::create(partial);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_FALSE(writer->write_all("partial"));

    // This handle shares read, write and delete; it opens only if the writer's handle shares
    // writing too.
    HANDLE second = ::CreateFileW(partial.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << "error " << ::GetLastError();
    if (second != INVALID_HANDLE_VALUE) ::CloseHandle(second);

    const auto image = dir.path() / "firmware-1.2.bin";
    // Renaming and deleting a file the writer still holds work only if the writer opened it
    // sharing delete.
    EXPECT_TRUE(::MoveFileExW(partial.c_str(), image.c_str(), MOVEFILE_REPLACE_EXISTING))
        << "error " << ::GetLastError();
    EXPECT_TRUE(::DeleteFileW(image.c_str())) << "error " << ::GetLastError();
    // close still succeeds after the file was deleted.
    EXPECT_FALSE(writer->close());
}

TEST(FileIoWin32, MissingFilesAndFoldersDoNotRead) {
    test::TempDir dir;
    auto missing = read_file_bytes(dir.path() / "missing.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().ends_with(" (os error 2)")) << missing.error();
    // A folder is not read as a file.
    EXPECT_FALSE(read_file_bytes(dir.path()));
    EXPECT_FALSE(FileWriter::create(dir.path() / "no" / "such" / "folder.bin"));
}

TEST(FileIoWin32, FileNamesAsUtf8WithLoneSurrogatesReplaced) {
    EXPECT_EQ(file_name_text(std::filesystem::path(L"firmware-1.2.json")), "firmware-1.2.json");
    EXPECT_EQ(file_name_text(std::filesystem::path(L"caf\u00e9")), "caf\xc3\xa9");
    // A lone high surrogate becomes U+FFFD, bytes EF BF BD in UTF-8.
    EXPECT_EQ(file_name_text(std::filesystem::path(std::wstring(L"a\xD800z"))), "a\xef\xbf\xbdz");
}

TEST(Sha256Win32, KnownDigestsOneShotAndStreamed) {
    EXPECT_EQ(firmware::sha256_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(firmware::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string million(1000000, 'a');
    EXPECT_EQ(firmware::sha256_hex(million),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    firmware::Sha256 streamed;
    // 8192-byte chunks: 122 full ones make 999,424 bytes, and substr clamps the last to 576.
    for (std::size_t at = 0; at < million.size(); at += 8192)
        streamed.update(std::string_view(million).substr(at, 8192));
    EXPECT_EQ(streamed.hex_digest(),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace vl::platform
