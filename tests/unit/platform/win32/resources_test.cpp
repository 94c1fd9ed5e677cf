// Reads back the resources linked into this test program: the version resource, the
// manifest and the icon group.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "platform/win32/wide.hpp"
#include "win32_test_support.hpp"

namespace {

using vl::platform::win32::to_utf8;

// Reads this program's own version resource; it answers an empty vector when there is none or the
// read fails, which every test checks first.
std::vector<BYTE> version_block() {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(self, &ignored);
    std::vector<BYTE> block(size);
    if (size == 0 || !::GetFileVersionInfoW(self, 0, size, block.data())) block.clear();
    return block;
}

// The path uses language 0000 and code page 04b0, hex for 1200, the same pair the Translation
// check expects. A missing string answers "<missing>" so a failed comparison prints readably.
std::string version_string(std::vector<BYTE>& block, const wchar_t* name) {
    std::wstring path = L"\\StringFileInfo\\000004b0\\";
    path += name;
    void* value = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(block.data(), path.c_str(), &value, &length)) return "<missing>";
    return to_utf8(std::wstring(static_cast<wchar_t*>(value)));
}

// A null module means this program; the length comes from SizeofResource, since resource data has
// no terminator.
std::string_view resource_bytes(HRSRC found) {
    HGLOBAL loaded = ::LoadResource(nullptr, found);
    return {static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(nullptr, found)};
}

TEST(Resources, VersionResourceFixedPart) {
    auto block = version_block();
    ASSERT_FALSE(block.empty());
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The high word holds the major part and the low word the minor: 0x00010000 reads 1.0, and a
    // zero LS word makes the full version 1.0.0.0.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(fixed->dwFileFlags, 0u);
    EXPECT_EQ(fixed->dwFileOS, 0x40004u);
    EXPECT_EQ(fixed->dwFileType, 1u);
    EXPECT_EQ(fixed->dwFileSubtype, 0u);

    WORD* translation = nullptr;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                                 reinterpret_cast<void**>(&translation), &length));
    // One language and code-page pair is two WORDs, 4 bytes; 1200 matches the 04b0 in the string
    // path.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0000);
    EXPECT_EQ(translation[1], 1200);
}

TEST(Resources, VersionResourceStrings) {
    auto block = version_block();
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(version_string(block, L"CompanyName"), vl::build::kCompanyName);
    EXPECT_EQ(version_string(block, L"FileDescription"), "Velmorandi Link");
    EXPECT_EQ(version_string(block, L"FileVersion"), "1.0.0");
    EXPECT_EQ(version_string(block, L"ProductName"), "Velmorandi Link");
    EXPECT_EQ(version_string(block, L"ProductVersion"), "1.0.0");
}

TEST(Resources, ManifestHoldsOnlyTheCommonControlsDependency) {
    // Type 24 is RT_MANIFEST and id 1 the program's own manifest; the test requires the
    // common-controls dependency and forbids the other manifest sections.
    HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    const std::string manifest(resource_bytes(found));
    for (const char* needed :
         {"manifestVersion=\"1.0\"", "name=\"Microsoft.Windows.Common-Controls\"",
          "version=\"6.0.0.0\"", "processorArchitecture=\"*\"",
          "publicKeyToken=\"6595b64144ccf1df\"", "language=\"*\""})
        EXPECT_NE(manifest.find(needed), std::string::npos) << needed;
    for (const char* absent : {"requestedExecutionLevel", "dpiAware", "dpiAwareness", "supportedOS",
                               "trustInfo", "compatibility"})
        EXPECT_EQ(manifest.find(absent), std::string::npos) << absent;
}

#pragma pack(push, 2)
// Packing 2 makes this 14 bytes (4 BYTEs, 2 WORDs, a DWORD, a WORD), matching the stored
// group-icon entry; natural alignment would pad it to 16.
struct GroupIconEntry {
    BYTE width;
    BYTE height;
    BYTE colours;
    BYTE reserved;
    WORD planes;
    WORD bit_count;
    DWORD bytes;
    WORD id;
};
// Six bytes: reserved, type (1 for icons) and the number of entries that follow.
struct GroupIconHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
#pragma pack(pop)

TEST(Resources, IconGroup32512HasSixImagesOfTheRightKinds) {
    HRSRC group = ::FindResourceExW(nullptr, RT_GROUP_ICON, MAKEINTRESOURCEW(32512),
                                    MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_NE(group, nullptr);
    const auto bytes = resource_bytes(group);
    GroupIconHeader header;
    // Copying through memcpy needs no alignment of the resource data.
    std::memcpy(&header, bytes.data(), sizeof header);
    ASSERT_EQ(header.type, 1);
    ASSERT_EQ(header.count, 6);
    std::vector<int> sizes;
    for (int i = 0; i < header.count; ++i) {
        GroupIconEntry entry;
        // Entries start after the 6-byte header at 14 bytes each: entry 2 begins at 6 + 2 × 14 =
        // 34.
        std::memcpy(&entry, bytes.data() + sizeof header + i * sizeof entry, sizeof entry);
        // A stored width of 0 stands for 256 pixels.
        const int size = entry.width == 0 ? 256 : entry.width;
        sizes.push_back(size);
        HRSRC image = ::FindResourceExW(nullptr, RT_ICON, MAKEINTRESOURCEW(entry.id),
                                        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
        ASSERT_NE(image, nullptr) << size;
        const auto data = resource_bytes(image);
        // The 256-pixel image must be PNG data, checked by its 8-byte signature; the smaller ones
        // are bitmaps whose height counts colour and mask, so a 48-pixel image reports 96.
        if (size == 256) {
            EXPECT_EQ(data.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
        } else {
            BITMAPINFOHEADER info;
            ASSERT_GE(data.size(), sizeof info);
            std::memcpy(&info, data.data(), sizeof info);
            EXPECT_EQ(info.biSize, sizeof info) << size;
            EXPECT_EQ(info.biWidth, size);
            EXPECT_EQ(info.biHeight, 2 * size);  // colour and mask halves
            EXPECT_EQ(info.biBitCount, 32) << size;
        }
    }
    // Sorted so the order inside the group does not matter.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128, 256}));
}

}  // namespace
