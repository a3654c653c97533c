// resource_check <program.exe> <ProgramName>
// Reads the resources of a built program and checks what both programs
// promise: icon group 1000 with 16, 32, 48 and 64 px 32-bit PNG images, a
// manifest asking for common controls 6 and per-monitor DPI awareness and
// leaving the code page alone, and a version resource naming the program.
#include <windows.h>
#include <string.h>
#include <string>
#include <vector>
#include "check.h"

#pragma pack(push, 2)
struct GroupIconEntry {  // GRPICONDIRENTRY
    BYTE width, height, colors, reserved;
    WORD planes, bitCount;
    DWORD bytesInRes;
    WORD id;
};
struct GroupIconHeader {  // GRPICONDIR without its entries
    WORD reserved, type, count;
};
#pragma pack(pop)

static std::string ResourceBytes(HMODULE m, LPCSTR name, LPCSTR type)
{
    HRSRC r = FindResourceA(m, name, type);
    if (!r) return "";
    HGLOBAL g = LoadResource(m, r);
    const char* p = g ? (const char*)LockResource(g) : NULL;
    return p ? std::string(p, SizeofResource(m, r)) : "";
}

static unsigned BigEndian32(const std::string& s, size_t at)
{
    return ((unsigned)(unsigned char)s[at] << 24) | ((unsigned)(unsigned char)s[at + 1] << 16) |
           ((unsigned)(unsigned char)s[at + 2] << 8) | (unsigned)(unsigned char)s[at + 3];
}

static void CheckIconGroup(HMODULE m)
{
    CheckGroup("icon group 1000");
    std::string group = ResourceBytes(m, MAKEINTRESOURCEA(1000), (LPCSTR)RT_GROUP_ICON);
    if (!CHECK_MSG(group.size() >= sizeof(GroupIconHeader), "no icon group 1000")) return;
    GroupIconHeader head;
    memcpy(&head, group.data(), sizeof head);
    CHECK_EQ_INT(head.type, 1);
    if (!CHECK_MSG(head.count == 4, "%d images", head.count)) return;
    CHECK_EQ_INT(group.size(), sizeof head + 4 * sizeof(GroupIconEntry));
    const int sizes[4] = {16, 32, 48, 64};
    for (int i = 0; i < 4; i++) {
        GroupIconEntry e;
        memcpy(&e, group.data() + sizeof head + i * sizeof e, sizeof e);
        CheckCase(std::to_string(sizes[i]) + " px");
        CHECK_EQ_INT(e.width, sizes[i]);
        CHECK_EQ_INT(e.height, sizes[i]);
        CHECK_EQ_INT(e.bitCount, 32);
        std::string img = ResourceBytes(m, MAKEINTRESOURCEA(e.id), (LPCSTR)RT_ICON);
        CHECK_EQ_INT(img.size(), e.bytesInRes);
        // PNG signature, then the IHDR chunk: width, height, depth 8, RGBA (6).
        if (!CHECK_MSG(img.size() > 33 && img.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0, "image is not a PNG")) continue;
        CHECK_EQ_STR(img.substr(12, 4), "IHDR");
        CHECK_EQ_INT(BigEndian32(img, 16), sizes[i]);
        CHECK_EQ_INT(BigEndian32(img, 20), sizes[i]);
        CHECK_EQ_INT((unsigned char)img[24], 8);
        CHECK_EQ_INT((unsigned char)img[25], 6);
    }
    CheckCase("");
    // The window system can make an icon of it (the window and tray use it).
    HICON icon = (HICON)LoadImageA(m, MAKEINTRESOURCEA(1000), IMAGE_ICON, 32, 32, 0);
    CHECK_MSG(icon != NULL, "LoadImage failed, error %lu", GetLastError());
    if (icon) DestroyIcon(icon);
}

static void CheckManifest(HMODULE m)
{
    CheckGroup("manifest");
    std::string man = ResourceBytes(m, MAKEINTRESOURCEA(1), (LPCSTR)RT_MANIFEST);
    if (!CHECK_MSG(!man.empty(), "no manifest resource 1")) return;
    CHECK(man.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"") != std::string::npos);
    // Per-monitor v2, falling back to per-monitor, then system awareness.
    CHECK(man.find(">true/pm</dpiAware>") != std::string::npos);
    CHECK(man.find(">PerMonitorV2, PerMonitor</dpiAwareness>") != std::string::npos);
    CHECK(man.find("supportedOS") != std::string::npos);
    // A manifest code page would replace GBK, the programs' text encoding.
    CHECK(man.find("activeCodePage") == std::string::npos);
}

static void CheckVersion(const char* exe, const char* name)
{
    CheckGroup("version resource");
    DWORD ignored = 0, size = GetFileVersionInfoSizeA(exe, &ignored);
    if (!CHECK_MSG(size > 0, "no version resource, error %lu", GetLastError())) return;
    std::vector<char> info(size);
    if (!CHECK(GetFileVersionInfoA(exe, 0, size, info.data()))) return;
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT len = 0;
    if (CHECK(VerQueryValueA(info.data(), "\\", (void**)&fixed, &len) && fixed)) {
        CHECK_EQ_INT(fixed->dwSignature, 0xFEEF04BD);
        CHECK_EQ_INT(fixed->dwFileType, VFT_APP);
    }
    struct { const char* key; std::string want; } cases[] = {
        {"ProductName", name},
        {"OriginalFilename", std::string(name) + ".exe"},
    };
    for (auto& c : cases) {
        CheckCase(c.key);
        char* value = NULL;
        std::string path = std::string("\\StringFileInfo\\080404b0\\") + c.key;
        if (CHECK(VerQueryValueA(info.data(), path.c_str(), (void**)&value, &len) && value)) CHECK_EQ_STR(value, c.want);
    }
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        printf("usage: resource_check <program.exe> <ProgramName>\n");
        return 2;
    }
    HMODULE m = LoadLibraryExA(argv[1], NULL, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!CHECK_MSG(m != NULL, "cannot load %s, error %lu", argv[1], GetLastError())) return CheckSummary();
    CheckIconGroup(m);
    CheckManifest(m);
    FreeLibrary(m);
    CheckVersion(argv[1], argv[2]);
    return CheckSummary();
}
