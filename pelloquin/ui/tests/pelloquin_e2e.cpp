// End-to-end tests of Pelloquin.exe: a Windows console program that starts
// the real program and drives it through the window system only, as a user
// would (clicks, typed field texts, the real folder picker, menu keys, the
// close box and Alt+F4), and reads back what the window shows.
//
//   pelloquin_e2e SCENARIO PELLOQUIN_EXE E2E_DIR
//   pelloquin_e2e dpi PELLOQUIN_EXE E2E_DIR DPI [SHOTDIR]
//   pelloquin_e2e startup ROUNDS PELLOQUIN_EXE...
//
// SCENARIO is window, start_boxes, settings, batch, overwrite (the same
// folder as input and output) or close; dpi starts the program at another
// display scale and checks its layout there and after a WM_DPICHANGED,
// saving screenshots into SHOTDIR. E2E_DIR holds
// the fixture folders made by make_fixtures.sh; the batch scenarios leave
// their outputs there, with the sizes they must have in expected_*.txt, for
// check_outputs.sh to read back with an independent decoder. Every wait is
// bounded; on a failure the program is killed, so no test leaves it behind.
// startup times the start-up for pelloquin/ui/bench/startup_bench.sh.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "check.h"
#include "dpi_checks.h"
#include "win_driver.h"

static std::string g_exe, g_dir;  // Windows paths
static Program g_prog;
static volatile DWORD g_watchedPid;  // the latest program started, for the watchdog

enum {
    ID_BROWSE_IN = 1001, ID_BROWSE_OUT = 1002, ID_START = 1003, ID_EXIT = 1004, ID_IN_PATH = 1005,
    ID_OUT_PATH = 1006, ID_WIDTH = 1007, ID_HEIGHT = 1008, ID_RATIO = 1009, ID_RESIZE = 1010, ID_COMPRESS = 1011,
    ID_FIXED_W = 1012, ID_FIXED_H = 1013, ID_JPEG = 1014, ID_PNG = 1015, ID_PROGRESS = 1016, ID_TIFF = 1017,
    ID_USAGE = 2001, ID_ABOUT = 2002,
};
static const int kNumberFields[] = {ID_WIDTH, ID_HEIGHT, ID_RATIO, ID_JPEG, ID_PNG, ID_TIFF};
static const int kOptionBoxes[] = {ID_RESIZE, ID_COMPRESS, ID_FIXED_W, ID_FIXED_H};

static const char kNoFolders[] = "请选择输入和输出文件夹!";
static const char kNoFeature[] = "请至少选择一项功能：缩放/压缩!";
static const char kNoImages[] = "输入文件夹中未找到图像文件!";
static const char kDone[] = "处理完成!";

// ---- the program ------------------------------------------------------------------

static HWND Ctl(int id) { return GetDlgItem(g_prog.main, id); }
static std::string FieldText(int id) { return TextOf(Ctl(id)); }

// Should the scenario as a whole overrun its time, the program is ended and
// the driver fails, before the test runner would stop the driver alone.
static DWORD WINAPI Watchdog(void* seconds)
{
    Sleep((DWORD)(UINT_PTR)seconds * 1000);
    printf("FAIL the scenario overran its %u s: program killed\n", (unsigned)(UINT_PTR)seconds);
    HANDLE p = g_watchedPid ? OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, g_watchedPid) : NULL;
    if (p) {
        TerminateProcess(p, 97);
        WaitForSingleObject(p, 5000);
    }
    ExitProcess(3);
}

// Starting the program is a check of its own: a scenario whose program did
// not come fails, whatever it checked before.
static bool Launch()
{
    bool started = StartProgram(&g_prog, g_exe, "PelloquinClass", g_dir, 30000);
    g_watchedPid = g_prog.pi.dwProcessId;
    if (!CHECK_MSG(started, "%s did not show its window", g_exe.c_str())) {
        KillProgram(&g_prog);
        return false;
    }
    // Let WM_CREATE's work and the first paint settle.
    WaitUntil([] { return IsWindowVisible(g_prog.main) != 0; }, 5000);
    Sleep(200);
    return true;
}

// Ends the program the way `how` says and checks that it leaves with 0.
static void ExpectExitZero(const char* how, int timeoutMs = 60000)
{
    long code = WaitProgramExit(&g_prog, timeoutMs);
    CHECK_MSG(code == 0, "%s: exit code %ld (-1: still running, killed)", how, code);
}

// A box owned by the main window: caption, exact text, OK only, an icon.
// shot: also save the box as the screen shows it, under that name.
static bool ExpectBox(const char* caption, const std::string& text, const char* shot = nullptr)
{
    MessageBoxInfo box = WaitMessageBox(g_prog.main, 10000, g_prog.pi.dwProcessId);
    if (!CHECK_MSG(box.h != NULL, "no box; expected \"%s\"", ToUtf8(text).c_str())) return false;
    if (shot) CHECK(SaveWindowShot(box.h, g_dir + "\\" + shot));
    CHECK_EQ_STR(box.caption, caption);
    CHECK_EQ_STR(box.text, text);
    CHECK_EQ_INT(box.buttons, 1);
    CHECK(box.hasIcon);
    CHECK(CloseMessageBox(box.h));
    return box.text == text;
}

static bool NoBoxOpen() { return FindTopLevel("#32770", g_prog.main, g_prog.pi.dwProcessId) == NULL; }

static void SetOption(int id, bool ticked)
{
    if (IsChecked(Ctl(id)) == ticked) return;
    PostClick(Ctl(id));
    WaitUntil([&] { return IsChecked(Ctl(id)) == ticked; }, 3000);
}

static void PressStart() { PostClick(Ctl(ID_START)); }
// Start for a batch that has files and sound settings. The click is sent,
// not posted: when it returns the program has reset the bar and set its
// range, so a reading of the previous batch's full bar cannot pass for this
// batch's bar going back. (Such a batch opens no box while the click is
// handled; the completion box comes later, from the workers' notes.)
static void StartBatchNow()
{
    bool handled = false;
    SendTo(Ctl(ID_START), BM_CLICK, 0, 0, &handled, 10000);
    CHECK_MSG(handled, "the Start click was not handled within 10 s");
}

static int BarPos() { return (int)SendTo(Ctl(ID_PROGRESS), PBM_GETPOS, 0, 0); }
static int BarHigh() { return (int)SendTo(Ctl(ID_PROGRESS), PBM_GETRANGE, FALSE, 0); }
static int BarLow() { return (int)SendTo(Ctl(ID_PROGRESS), PBM_GETRANGE, TRUE, 0); }

// ---- the folder picker -------------------------------------------------------------

static HWND WaitPicker()
{
    HWND dlg = NULL;
    WaitUntil([&] {
        dlg = FindTopLevel("#32770", g_prog.main, g_prog.pi.dwProcessId);
        if (!dlg) return false;
        for (auto& c : ChildrenOf(dlg))
            if (c.cls == "SysTreeView32") return true;
        return false;
    }, 10000);
    return dlg;
}

static bool PickerShowsTitle(HWND dlg, const char* title)
{
    for (auto& c : ChildrenOf(dlg))
        if (_stricmp(c.cls.c_str(), "Static") == 0 && c.text == title) return true;
    return false;
}

// "Z:\a\b" -> {"我的电脑", "~(Z:)", "a", "b"}: Wine shows drives as " (Z:)".
static std::vector<std::string> TreeComponents(const std::string& winPath)
{
    std::vector<std::string> parts = {"我的电脑", "~(" + winPath.substr(0, 2) + ")"};
    size_t start = 3;
    while (start < winPath.size()) {
        size_t end = winPath.find('\\', start);
        if (end == std::string::npos) end = winPath.size();
        if (end > start) parts.push_back(winPath.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Opens the picker with its button, checks its title, walks its tree to
// winPath and confirms.
static bool ChooseFolder(int browseId, const std::string& winPath)
{
    const char* title = browseId == ID_BROWSE_IN ? "选择输入文件夹" : "选择输出文件夹";
    PostClick(Ctl(browseId));
    HWND dlg = WaitPicker();
    if (!CHECK_MSG(dlg != NULL, "no folder picker for %d", browseId)) return false;
    CHECK_MSG(PickerShowsTitle(dlg, title), "picker title \"%s\" not shown", ToUtf8(title).c_str());
    std::string trace;
    bool picked = PickFolderInDialog(dlg, TreeComponents(winPath), &trace);
    CHECK_MSG(picked, "could not walk to %s: %s", ToUtf8(winPath).c_str(), trace.c_str());
    if (!picked) PostMessageA(dlg, WM_COMMAND, IDCANCEL, 0);
    CHECK(WaitUntil([&] { return !IsWindow(dlg); }, 10000));
    return picked;
}

static std::string Sub(const char* name) { return g_dir + "\\" + name; }

static bool ChooseFolders(const char* in, const char* out)
{
    bool ok = ChooseFolder(ID_BROWSE_IN, Sub(in)) && ChooseFolder(ID_BROWSE_OUT, Sub(out));
    CHECK_EQ_STR(FieldText(ID_IN_PATH), Sub(in));
    CHECK_EQ_STR(FieldText(ID_OUT_PATH), Sub(out));
    return ok;
}

// ---- scenario: the window at start, its menu and boxes -------------------------------

static const LONG kLabel = 0x50000000, kButton = 0x50000000, kCheck = 0x50000002, kPath = 0x50800800,
                  kNumber = 0x50800000, kBar = 0x50000001;
static const ControlLayout kControls[29] = {
    {"Static", "输入文件夹:", kLabel, 20, 20, 100, 25, 0},
    {"Button", "浏览...", kButton, 130, 20, 80, 25, 1001},
    {"Edit", "", kPath, 220, 20, 320, 25, 1005},
    {"Static", "输出文件夹:", kLabel, 20, 60, 100, 25, 0},
    {"Button", "浏览...", kButton, 130, 60, 80, 25, 1002},
    {"Edit", "", kPath, 220, 60, 320, 25, 1006},
    {"Static", "功能选择:", kLabel, 20, 100, 100, 25, 0},
    {"Button", "缩放", kCheck, 130, 100, 60, 25, 1010},
    {"Button", "压缩", kCheck, 200, 100, 60, 25, 1011},
    {"Static", "缩放设置:", kLabel, 20, 140, 100, 25, 0},
    {"Button", "固定宽度", kCheck, 130, 140, 80, 25, 1012},
    {"Edit", "800", kNumber, 220, 140, 60, 25, 1007},
    {"Button", "固定高度", kCheck, 300, 140, 80, 25, 1013},
    {"Edit", "600", kNumber, 390, 140, 60, 25, 1008},
    {"Static", "缩放比例(%):", kLabel, 20, 180, 100, 25, 0},
    {"Edit", "80", kNumber, 130, 180, 60, 25, 1009},
    {"Static", "缩放比例在未设置宽高时生效", kLabel, 200, 180, 200, 25, 0},
    {"Static", "压缩设置:", kLabel, 20, 220, 100, 25, 0},
    {"Static", "JPEG质量(1-100):", kLabel, 130, 220, 120, 25, 0},
    {"Edit", "80", kNumber, 260, 220, 60, 25, 1014},
    {"Static", "PNG压缩(0-9):", kLabel, 340, 220, 100, 25, 0},
    {"Edit", "6", kNumber, 450, 220, 60, 25, 1015},
    {"Static", "TIFF压缩(0-3):", kLabel, 340, 260, 100, 25, 0},
    {"Edit", "1", kNumber, 450, 260, 60, 25, 1017},
    {"Static", "0=不压缩 1=LZW 2=G3 3=G4", kLabel, 130, 260, 200, 25, 0},
    {"Button", "开始处理", kButton, 200, 320, 100, 35, 1003},
    {"Button", "退出", kButton, 320, 320, 100, 35, 1004},
    {"Static", "处理进度:", kLabel, 20, 370, 100, 25, 0},
    {"msctls_progress32", "", kBar, 130, 370, 410, 25, 1016},
};

static const char kUsageText[] =
    "Pelloquin使用说明：\n\n1. 选择输入文件夹：包含需要处理的图像文件\n2. 选择输出文件夹：处理后的图像将保存到该文件夹\n"
    "3. 功能选择：\n   - 缩放：可以调整图像尺寸\n   - 压缩：可以调整图像压缩参数\n4. 缩放设置：\n"
    "   - 固定宽度：设置图像宽度，高度按比例缩放\n   - 固定高度：设置图像高度，宽度按比例缩放\n"
    "   - 缩放比例：按百分比缩放图像（未设置宽高时生效）\n5. 压缩设置：\n   - JPEG质量：1-100，数值越高质量越好\n"
    "   - PNG压缩：0-9，数值越高压缩率越大\n   - TIFF压缩：0=不压缩，1=LZW，2=G3，3=G4\n"
    "6. 点击\"开始处理\"按钮开始批量处理图像\n\n支持的图像格式：JPG、PNG、BMP、GIF、TIFF";
static const char kAboutHead[] =
    "Pelloquin v1.0\n\n一款用于批量处理图像的工具，支持图像缩放和压缩功能。\n支持格式：JPG、PNG、BMP、GIF、TIFF\n\n";

static void CheckMainWindow()
{
    CheckGroup("main window");
    HWND w = g_prog.main;
    CHECK_EQ_STR(TextOf(w), "Pelloquin");
    CHECK_EQ_STR(ClassOf(w), "PelloquinClass");
    RECT r;
    GetWindowRect(w, &r);
    CHECK_EQ_INT(r.right - r.left, 580);
    CHECK_EQ_INT(r.bottom - r.top, 500);
    LONG style = GetWindowLongA(w, GWL_STYLE);
    CHECK_MSG((style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX)) == (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX),
              "style %08lx", style);
    CHECK_MSG(!(style & (WS_THICKFRAME | WS_MAXIMIZEBOX)), "resizable or maximisable: style %08lx", style);
    CHECK_EQ_INT(GetWindowLongA(w, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE, 0);
    CHECK(GetMenu(w) != NULL);
    // Wine answers WM_GETICON and WM_GETFONT only within the process: the
    // icons and the font are left to the screenshots.
}

static void CheckControls()
{
    CheckGroup("the 29 controls");
    std::vector<ChildInfo> kids = ChildrenOf(g_prog.main);
    CHECK_EQ_INT(kids.size(), 29);
    for (size_t i = 0; i < kids.size() && i < 29; i++) {
        const ControlLayout& s = kControls[i];
        const ChildInfo& c = kids[i];
        CheckCase("row " + std::to_string(i + 1) + " " + ToUtf8(s.text));
        CHECK(_stricmp(c.cls.c_str(), s.cls) == 0);
        CHECK_EQ_STR(c.text, s.text);
        CHECK_EQ_INT(c.id, s.id);
        // An edit control takes WS_BORDER out of its style and draws the
        // border itself (Windows does the same).
        LONG style = c.style | (_stricmp(s.cls, "Edit") == 0 ? (s.style & WS_BORDER) : 0);
        CHECK_MSG(style == s.style, "style %08lx, expected %08lx", c.style, s.style);
        CHECK_EQ_INT(GetWindowLongA(c.h, GWL_EXSTYLE), 0);
        CHECK_MSG(c.rect.left == s.x && c.rect.top == s.y && c.rect.right - c.rect.left == s.w &&
                      c.rect.bottom - c.rect.top == s.h,
                  "at %ld,%ld size %ldx%ld", c.rect.left, c.rect.top, c.rect.right - c.rect.left,
                  c.rect.bottom - c.rect.top);
        CHECK(IsWindowEnabled(c.h) && IsWindowVisible(c.h));
    }
    CheckCase("start state");
    CHECK(IsChecked(Ctl(ID_RESIZE)));
    CHECK(IsChecked(Ctl(ID_COMPRESS)));
    CHECK(!IsChecked(Ctl(ID_FIXED_W)));
    CHECK(!IsChecked(Ctl(ID_FIXED_H)));
    CHECK_EQ_INT(BarPos(), 0);
}

static void CheckOptionBoxes()
{
    CheckGroup("option boxes flip once per click");
    for (int id : kOptionBoxes) {
        CheckCase("box " + std::to_string(id));
        bool before = IsChecked(Ctl(id));
        PostClick(Ctl(id));
        CHECK(WaitUntil([&] { return IsChecked(Ctl(id)) != before; }, 3000));
        Sleep(100);  // a second flip would show by now
        CHECK(IsChecked(Ctl(id)) != before);
        PostClick(Ctl(id));
        CHECK(WaitUntil([&] { return IsChecked(Ctl(id)) == before; }, 3000));
        // Only BN_CLICKED flips: another notification from the box does nothing.
        PostMessageA(g_prog.main, WM_COMMAND, MAKEWPARAM(id, BN_DOUBLECLICKED), (LPARAM)Ctl(id));
        Sleep(150);
        CHECK(IsChecked(Ctl(id)) == before);
    }
}

static void CheckFieldsTyping()
{
    CheckGroup("typing into the fields");
    // The path fields are read-only: typed characters do not arrive.
    for (int id : {ID_IN_PATH, ID_OUT_PATH}) {
        PostMessageA(Ctl(id), WM_CHAR, 'x', 1);
        Sleep(100);
        CHECK_EQ_STR(FieldText(id), "");
    }
    // A number field takes whatever is typed.
    PostMessageA(Ctl(ID_WIDTH), WM_CHAR, 'x', 1);
    CHECK(WaitUntil([] { return FieldText(ID_WIDTH).find('x') != std::string::npos; }, 2000));
    CHECK(SetTextOf(Ctl(ID_WIDTH), "800"));
}

static std::vector<std::string> AllTexts()
{
    std::vector<std::string> v;
    for (auto& c : ChildrenOf(g_prog.main)) v.push_back(c.text + (IsChecked(c.h) ? "+" : "-"));
    return v;
}

// Alt+H (real key presses) opens the help menu; the keys then pick an item.
static void KeyTap(WORD vk, bool up)
{
    INPUT in = {};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &in, sizeof in);
}

static void PressKeys(std::initializer_list<WORD> combo)
{
    for (WORD k : combo) KeyTap(k, false);
    for (auto it = combo.end(); it != combo.begin();) KeyTap(*--it, true);
    Sleep(50);
}

static bool ForegroundMain()
{
    SetForegroundWindow(g_prog.main);
    return WaitUntil([] { return GetForegroundWindow() == g_prog.main; }, 3000);
}

static void CheckHelpMenu()
{
    CheckGroup("help menu and boxes");
    std::vector<std::string> before = AllTexts();
    // Menus cannot be read across processes under Wine: the keys show the
    // items' order and number (a second Down wraps round to the first).
    struct { const char* name; int downs; int id; const char* caption; } items[] = {
        {"first item", 0, ID_USAGE, "使用帮助"},
        {"second item", 1, ID_ABOUT, "关于软件"},
        {"no third item", 2, ID_USAGE, "使用帮助"},
    };
    for (auto& item : items) {
        CheckCase(std::string("Alt+H, ") + item.name);
        CHECK(ForegroundMain());
        PressKeys({VK_MENU, 'H'});
        HWND popup = NULL;
        bool opened = WaitUntil([&] { return (popup = FindTopLevel("#32768")) != NULL; }, 3000);
        CHECK_MSG(opened, "Alt+H opened no menu");
        for (int i = 0; i < item.downs; i++) PressKeys({VK_DOWN});
        PressKeys({VK_RETURN});
        MessageBoxInfo box = WaitMessageBox(g_prog.main, 5000, g_prog.pi.dwProcessId);
        CHECK_EQ_STR(box.caption, item.caption);
        if (item.id == ID_USAGE) CHECK_EQ_STR(box.text, kUsageText);
        CHECK(CloseMessageBox(box.h));
        if (FindTopLevel("#32768")) PressKeys({VK_ESCAPE});
    }
    // The same boxes by their commands, any number of times.
    for (int round = 0; round < 2; round++) {
        CheckCase("command 2001, round " + std::to_string(round));
        PostCommand(g_prog.main, ID_USAGE);
        ExpectBox("使用帮助", kUsageText, round == 0 ? "shot_usage_help.bmp" : nullptr);
        CheckCase("command 2002, round " + std::to_string(round));
        PostCommand(g_prog.main, ID_ABOUT);
        MessageBoxInfo box = WaitMessageBox(g_prog.main, 5000, g_prog.pi.dwProcessId);
        CHECK_EQ_STR(box.caption, "关于软件");
        CHECK_EQ_STR(box.text.substr(0, strlen(kAboutHead)), kAboutHead);
        std::string notice = box.text.size() > strlen(kAboutHead) ? box.text.substr(strlen(kAboutHead)) : "";
        CHECK_MSG(!notice.empty() && notice.find('\n') == std::string::npos && notice.find('\r') == std::string::npos,
                  "the copyright notice must be one line: \"%s\"", ToUtf8(notice).c_str());
        CHECK_EQ_INT(box.buttons, 1);
        CHECK(box.hasIcon);
        CHECK(CloseMessageBox(box.h));
    }
    CheckCase("boxes change nothing");
    CHECK(AllTexts() == before);
}

static bool ScenarioWindow()
{
    if (!Launch()) return false;
    CheckMainWindow();
    CheckControls();
    CheckOptionBoxes();
    CheckFieldsTyping();
    CheckHelpMenu();
    CheckGroup("the Exit button ends the program");
    PostClick(Ctl(ID_EXIT));
    ExpectExitZero("Exit button");
    return true;
}

// ---- scenario: the Start command's boxes and the folder picker -----------------------

static void ExpectBarUntouched()
{
    CHECK_EQ_INT(BarPos(), 0);
    CHECK_EQ_INT(BarLow(), 0);
    CHECK_EQ_INT(BarHigh(), 100);  // the platform's default range: no Start has set one
}

static bool ScenarioStartBoxes()
{
    if (!Launch()) return false;
    CheckGroup("no folders");
    CHECK_EQ_STR(FieldText(ID_IN_PATH), "");
    PressStart();
    ExpectBox("提示", kNoFolders);
    ExpectBarUntouched();

    CheckGroup("picker cancelled");
    PostClick(Ctl(ID_BROWSE_IN));
    HWND dlg = WaitPicker();
    if (CHECK(dlg != NULL)) {
        CHECK(PickerShowsTitle(dlg, "选择输入文件夹"));
        PostMessageA(dlg, WM_COMMAND, IDCANCEL, (LPARAM)GetDlgItem(dlg, IDCANCEL));
        CHECK(WaitUntil([&] { return !IsWindow(dlg); }, 5000));
    }
    Sleep(100);
    CHECK_EQ_STR(FieldText(ID_IN_PATH), "");

    CheckGroup("input folder only");
    ChooseFolder(ID_BROWSE_IN, Sub("empty"));
    CHECK_EQ_STR(FieldText(ID_IN_PATH), Sub("empty"));
    PressStart();
    ExpectBox("提示", kNoFolders);

    CheckGroup("only file-system folders can be confirmed");
    PostClick(Ctl(ID_BROWSE_OUT));
    dlg = WaitPicker();
    if (CHECK(dlg != NULL)) {
        CHECK(PickerShowsTitle(dlg, "选择输出文件夹"));
        HWND tree = NULL;
        for (auto& c : ChildrenOf(dlg))
            if (c.cls == "SysTreeView32") tree = c.h;
        HTREEITEM root = (HTREEITEM)SendTo(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0);
        SendTo(tree, TVM_EXPAND, TVE_EXPAND, (LPARAM)root);
        // "我的电脑" is no file-system folder: OK is disabled while it is selected.
        HTREEITEM it = (HTREEITEM)SendTo(tree, TVM_GETNEXTITEM, TVGN_CHILD, (LPARAM)root);
        bool seen = false;
        for (int guard = 0; it && guard < 50; guard++) {
            SendTo(tree, TVM_SELECTITEM, TVGN_CARET, (LPARAM)it);
            Sleep(50);
            std::string name;
            for (auto& c : ChildrenOf(dlg))
                if (_stricmp(c.cls.c_str(), "Edit") == 0) name = c.text;
            if (name == "我的电脑") {
                seen = true;
                CHECK_MSG(!IsWindowEnabled(GetDlgItem(dlg, IDOK)), "OK is enabled on 我的电脑");
                break;
            }
            it = (HTREEITEM)SendTo(tree, TVM_GETNEXTITEM, TVGN_NEXT, (LPARAM)it);
        }
        CHECK(seen);
        PostMessageA(dlg, WM_COMMAND, IDCANCEL, (LPARAM)GetDlgItem(dlg, IDCANCEL));
        CHECK(WaitUntil([&] { return !IsWindow(dlg); }, 5000));
    }
    CHECK_EQ_STR(FieldText(ID_OUT_PATH), "");

    CheckGroup("neither feature ticked");
    ChooseFolder(ID_BROWSE_OUT, Sub("out_settings"));
    SetOption(ID_RESIZE, false);
    SetOption(ID_COMPRESS, false);
    PressStart();
    ExpectBox("提示", kNoFeature);
    ExpectBarUntouched();

    CheckGroup("no image files (a subfolder's images do not count)");
    SetOption(ID_RESIZE, true);
    PressStart();
    ExpectBox("提示", kNoImages);
    ExpectBarUntouched();
    CheckCase("missing input folder");
    std::string gone = Sub("vanishing_in");
    ChooseFolder(ID_BROWSE_IN, gone);
    CHECK(RemoveDirectoryA(gone.c_str()));
    PressStart();
    ExpectBox("提示", kNoImages);

    CheckGroup("a path longer than 259 bytes keeps the previous one");
    ChooseFolder(ID_BROWSE_IN, Sub("empty"));
    std::string longName;
    for (int i = 0; i < 80; i++) longName += "图";
    std::vector<std::string> parts = TreeComponents(Sub("long"));
    parts.push_back(longName);
    parts.push_back(longName);
    PostClick(Ctl(ID_BROWSE_IN));
    dlg = WaitPicker();
    std::string trace;
    bool walked = dlg && PickFolderInDialog(dlg, parts, &trace);
    CHECK_MSG(walked, "walk: %s", trace.c_str());
    CHECK(WaitUntil([&] { return !IsWindow(dlg); }, 10000));
    Sleep(100);
    CHECK_EQ_STR(FieldText(ID_IN_PATH), Sub("empty"));
    PressStart();
    ExpectBox("提示", kNoImages);  // still the whole previous folder

    CheckGroup("the close box ends the program");
    PostMessageA(g_prog.main, WM_SYSCOMMAND, SC_CLOSE, 0);
    ExpectExitZero("close box");
    return true;
}

// ---- scenario: the settings table through the fields ---------------------------------

struct SettingsCase {
    const char* name;
    bool resize, compress, fixedW, fixedH;
    const char* typed[6];     // width, height, ratio, JPEG, PNG, TIFF
    const char* expected[6];  // the fields after Start
    const char* box;
};

static const SettingsCase kSettingsCases[] = {
    {"width 0, fixed", 1, 1, 1, 0, {"0", "600", "80", "80", "6", "1"}, {"800", "600", "80", "80", "6", "1"}, kNoImages},
    {"width empty, fixed", 1, 1, 1, 0, {"", "600", "80", "80", "6", "1"}, {"800", "600", "80", "80", "6", "1"}, kNoImages},
    {"width 10001, fixed", 1, 1, 1, 0, {"10001", "600", "80", "80", "6", "1"}, {"800", "600", "80", "80", "6", "1"},
     kNoImages},
    {"width -5, fixed", 1, 1, 1, 0, {"-5", "600", "80", "80", "6", "1"}, {"800", "600", "80", "80", "6", "1"}, kNoImages},
    {"width 1 and height 10000, both fixed", 1, 1, 1, 1, {"1", "10000", "80", "80", "6", "1"},
     {"1", "10000", "80", "80", "6", "1"}, kNoImages},
    {"height 0 and 10001 fixed", 1, 1, 0, 1, {"10001", "0", "80", "80", "6", "1"}, {"10001", "600", "80", "80", "6", "1"},
     kNoImages},
    {"width and height unfixed: left alone", 1, 1, 0, 0, {"0", "-5", "80", "80", "6", "1"},
     {"0", "-5", "80", "80", "6", "1"}, kNoImages},
    {"ratio 200 accepted", 1, 1, 0, 0, {"800", "600", "200", "80", "6", "1"}, {"800", "600", "200", "80", "6", "1"},
     kNoImages},
    {"ratio 201", 1, 1, 0, 0, {"800", "600", "201", "80", "6", "1"}, {"800", "600", "80", "80", "6", "1"}, kNoImages},
    {"ratio 0", 1, 1, 0, 0, {"800", "600", "0", "80", "6", "1"}, {"800", "600", "80", "80", "6", "1"}, kNoImages},
    {"ratio empty", 1, 1, 0, 0, {"800", "600", "", "80", "6", "1"}, {"800", "600", "80", "80", "6", "1"}, kNoImages},
    {"ratio 1 accepted", 1, 1, 0, 0, {"800", "600", "1", "80", "6", "1"}, {"800", "600", "1", "80", "6", "1"}, kNoImages},
    {"ratio tested also with both sides fixed", 1, 1, 1, 1, {"800", "600", "201", "80", "6", "1"},
     {"800", "600", "80", "80", "6", "1"}, kNoImages},
    {"quality 0, PNG empty, TIFF empty", 1, 1, 0, 0, {"800", "600", "80", "0", "", ""}, {"800", "600", "80", "80", "", ""},
     kNoImages},
    {"quality 101, PNG 10, TIFF 4", 1, 1, 0, 0, {"800", "600", "80", "101", "10", "4"},
     {"800", "600", "80", "80", "6", "1"}, kNoImages},
    {"quality 100, PNG 9, TIFF 3 accepted", 1, 1, 0, 0, {"800", "600", "80", "100", "9", "3"},
     {"800", "600", "80", "100", "9", "3"}, kNoImages},
    {"compress unticked: its fields are not read", 1, 0, 1, 0, {"0", "600", "80", "500", "10", "4"},
     {"800", "600", "80", "500", "10", "4"}, kNoImages},
    {"resize unticked: its fields are not read", 0, 1, 1, 1, {"0", "0", "0", "0", "6", "1"},
     {"0", "0", "0", "80", "6", "1"}, kNoImages},
    {"neither ticked: nothing is read", 0, 0, 1, 1, {"0", "0", "0", "0", "10", "4"}, {"0", "0", "0", "0", "10", "4"},
     kNoFeature},
};

static bool ScenarioSettings()
{
    if (!Launch()) return false;
    CheckGroup("settings table");
    ChooseFolders("empty", "out_settings");
    for (const SettingsCase& c : kSettingsCases) {
        CheckCase(c.name);
        SetOption(ID_RESIZE, c.resize);
        SetOption(ID_COMPRESS, c.compress);
        SetOption(ID_FIXED_W, c.fixedW);
        SetOption(ID_FIXED_H, c.fixedH);
        for (int i = 0; i < 6; i++) CHECK(SetTextOf(Ctl(kNumberFields[i]), c.typed[i]));
        PressStart();
        ExpectBox("提示", c.box);
        for (int i = 0; i < 6; i++) {
            CheckCase(std::string(c.name) + ", field " + std::to_string(kNumberFields[i]));
            CHECK_EQ_STR(FieldText(kNumberFields[i]), c.expected[i]);
        }
        CHECK_EQ_INT(BarPos(), 0);
    }
    CheckGroup("Alt+F4 ends the program");
    CHECK(ForegroundMain());
    PressKeys({VK_MENU, VK_F4});
    ExpectExitZero("Alt+F4");
    return true;
}

// ---- scenario: real batches --------------------------------------------------------

struct InputImage { std::string name; int w, h; };

// fixture_sizes.txt: "folder name width height" per image of the fixture.
static std::vector<InputImage> FixtureImages(const char* folder)
{
    std::vector<InputImage> v;
    FILE* f = fopen((g_dir + "\\fixture_sizes.txt").c_str(), "rb");
    if (!f) return v;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        char dir[256], name[512];
        int w, h;
        if (sscanf(line, "%255s %511s %d %d", dir, name, &w, &h) == 4 && strcmp(dir, folder) == 0)
            v.push_back({name, w, h});
    }
    fclose(f);
    return v;
}

// The target size rules in single precision: product first, then the
// quotient, truncated; a side of 0 or less becomes 1.
static void TargetSize(const InputImage& in, bool fixedW, bool fixedH, int tw, int th, float ratio, int* w, int* h)
{
    volatile float fw = (float)in.w, fh = (float)in.h;
    if (fixedW && fixedH) {
        *w = tw;
        *h = th;
    } else if (fixedW) {
        volatile float p = fh * (float)tw;
        *w = tw;
        *h = (int)(p / fw);
    } else if (fixedH) {
        volatile float p = (float)th * fw;
        *w = (int)(p / fh);
        *h = th;
    } else {
        volatile float pw = fw * ratio, ph = ratio * fh;
        *w = (int)pw;
        *h = (int)ph;
    }
    if (*w <= 0) *w = 1;
    if (*h <= 0) *h = 1;
}

// Follows the bar until the completion box comes; checks the range and that
// the bar never goes back. Returns the box (still open) or an empty one.
static MessageBoxInfo FollowBatch(int total, int timeoutMs)
{
    int last = 0;
    bool backwards = false;
    HWND box = NULL;
    WaitUntil([&] {
        int pos = BarPos();
        if (pos < last) backwards = true;
        last = pos;
        box = FindTopLevel("#32770", g_prog.main, g_prog.pi.dwProcessId);
        return box != NULL;
    }, timeoutMs);
    CHECK_MSG(!backwards, "the bar went back");
    CHECK_EQ_INT(BarLow(), 0);
    CHECK_EQ_INT(BarHigh(), total);
    if (box) Sleep(50);
    return ReadMessageBox(box);
}

// What a batch's settings must give; check_outputs.sh reads the lines
// "folder name width height jpeg-quality tiff-compression" back.
struct Expectation {
    bool fixedW, fixedH;
    int tw, th;
    float ratio;
    int jpegQuality;
    const char* tiffCompression;  // as ImageMagick names it
};

static void WriteExpected(FILE* f, const char* outFolder, const std::vector<InputImage>& images, const Expectation& e)
{
    for (auto& in : images) {
        int w, h;
        TargetSize(in, e.fixedW, e.fixedH, e.tw, e.th, e.ratio, &w, &h);
        fprintf(f, "%s %s %d %d %d %s\n", outFolder, in.name.c_str(), w, h, e.jpegQuality, e.tiffCompression);
    }
}

static bool FileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

static std::string CountsText(int ok, int failed)
{
    if (failed == 0) return kDone;
    char t[256];
    snprintf(t, sizeof t, "处理完成!\n\n成功: %d 个，失败: %d 个", ok, failed);
    return t;
}

static bool ScenarioBatch()
{
    if (!Launch()) return false;
    std::vector<InputImage> all = FixtureImages("all");
    std::vector<InputImage> broken = FixtureImages("broken");
    if (!CHECK_MSG(all.size() >= 7 && broken.size() == 2, "fixture_sizes.txt: %d and %d images", (int)all.size(),
                   (int)broken.size()))
        return KillProgram(&g_prog), false;
    FILE* expected = fopen((g_dir + "\\expected_batch.txt").c_str(), "wb");
    if (!CHECK(expected != NULL)) return KillProgram(&g_prog), false;

    CheckGroup("batch with the start settings (ratio 80 %)");
    CHECK(SaveWindowShot(g_prog.main, g_dir + "\\shot_before.bmp"));
    ChooseFolders("all", "out_all");
    StartBatchNow();
    MessageBoxInfo done = FollowBatch((int)all.size(), 120000);
    CHECK(SaveWindowShot(done.h, g_dir + "\\shot_done_box.bmp"));
    CHECK_EQ_STR(done.caption, "提示");
    CHECK_EQ_STR(done.text, kDone);
    CHECK(CloseMessageBox(done.h));
    CHECK_EQ_INT(BarPos(), (int)all.size());
    Sleep(300);  // let the bar repaint full
    CHECK(SaveWindowShot(g_prog.main, g_dir + "\\shot_after.bmp"));
    Sleep(500);
    CHECK_MSG(NoBoxOpen(), "a second completion box for the same batch");
    WriteExpected(expected, "out_all", all, {false, false, 0, 0, 0.8f, 80, "LZW"});
    CHECK(!FileExists(Sub("out_all\\sub")) && !FileExists(Sub("out_all\\inner.png")));
    for (const char* other : {"notes.txt", "y.jpe", "x.png.bak", "noext"})
        CHECK_MSG(!FileExists(Sub("out_all\\") + other), "%s was converted", other);

    CheckGroup("batch with a fixed width and compression settings");
    ChooseFolder(ID_BROWSE_OUT, Sub("out_fixed"));
    SetOption(ID_FIXED_W, true);
    SetTextOf(Ctl(ID_WIDTH), "64");
    SetTextOf(Ctl(ID_JPEG), "30");
    SetTextOf(Ctl(ID_PNG), "9");
    SetTextOf(Ctl(ID_TIFF), "2");
    StartBatchNow();
    done = FollowBatch((int)all.size(), 120000);
    CHECK_EQ_STR(done.text, kDone);
    CHECK(CloseMessageBox(done.h));
    WriteExpected(expected, "out_fixed", all, {true, false, 64, 0, 0.8f, 30, "Fax"});

    CheckGroup("batch with a broken file");
    ChooseFolders("broken", "out_broken");
    SetOption(ID_FIXED_W, false);
    SetOption(ID_FIXED_H, true);
    SetTextOf(Ctl(ID_HEIGHT), "40");
    StartBatchNow();
    done = FollowBatch(3, 60000);
    CHECK_EQ_STR(done.text, CountsText(2, 1));
    CHECK(CloseMessageBox(done.h));
    CHECK_EQ_INT(BarPos(), 3);
    CHECK_MSG(!FileExists(Sub("out_broken\\bad.jpg")), "the broken file left an output");
    WriteExpected(expected, "out_broken", broken, {false, true, 0, 40, 0.8f, 30, "Fax"});

    CheckGroup("batch into a missing output folder");
    std::string gone = Sub("out_gone");
    ChooseFolder(ID_BROWSE_OUT, gone);
    CHECK(RemoveDirectoryA(gone.c_str()));
    StartBatchNow();
    done = FollowBatch(3, 60000);
    CHECK_EQ_STR(done.text, CountsText(0, 3));
    CHECK(CloseMessageBox(done.h));
    CHECK(!FileExists(gone));
    fclose(expected);

    CheckGroup("the Exit button after the batches");
    PostClick(Ctl(ID_EXIT));
    ExpectExitZero("Exit button");
    return true;
}

// ---- scenario: the same folder as input and output ------------------------------------

static const char kOverwrite[] = "输出文件夹与输入文件夹相同，处理后的图像将覆盖原图。是否继续？";

static std::string FileBytes(const std::string& path)
{
    std::string bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
    return bytes;
}

// The question before the originals are written over: owned by the main
// window, caption "提示", exactly its text, Yes and No (no OK), an icon, and
// No the default button. Left open; NULL when none came.
static HWND ExpectOverwriteQuestion(const char* shot)
{
    MessageBoxInfo box = WaitMessageBox(g_prog.main, 10000, g_prog.pi.dwProcessId);
    if (!CHECK_MSG(box.h != NULL, "no question came")) return NULL;
    if (shot) CHECK(SaveWindowShot(box.h, g_dir + "\\" + shot));
    CHECK_EQ_STR(box.caption, "提示");
    CHECK_EQ_STR(box.text, kOverwrite);
    CHECK_EQ_INT(box.buttons, 2);
    CHECK(GetDlgItem(box.h, IDYES) != NULL && GetDlgItem(box.h, IDNO) != NULL && GetDlgItem(box.h, IDOK) == NULL);
    CHECK(box.hasIcon);
    // (Wine's boxes answer DM_GETDEFID with IDOK whatever their default:
    // the button's style and what Enter does show it.)
    LONG noStyle = GetWindowLongA(GetDlgItem(box.h, IDNO), GWL_STYLE) & BS_TYPEMASK;
    CHECK_MSG(noStyle == BS_DEFPUSHBUTTON, "the No button has style %ld", noStyle);
    return box.h;
}

static bool WaitGone(HWND box) { return WaitUntil([&] { return !IsWindow(box) || !IsWindowVisible(box); }, 5000); }

static void ExpectOriginals(const std::map<std::string, std::string>& originals)
{
    for (auto& f : originals)
        CHECK_MSG(FileBytes(Sub("same\\") + f.first) == f.second, "%s was changed", f.first.c_str());
}

static bool ScenarioOverwrite()
{
    std::vector<InputImage> images = FixtureImages("same");
    if (!CHECK_MSG(images.size() >= 3, "fixture_sizes.txt: %d images in same", (int)images.size())) return false;
    std::map<std::string, std::string> originals;
    for (auto& im : images) originals[im.name] = FileBytes(Sub("same\\") + im.name);
    if (!Launch()) return false;
    ChooseFolders("same", "same");

    CheckGroup("the question answered with Enter: No, the default");
    PressStart();
    HWND q = ExpectOverwriteQuestion("shot_overwrite_question.bmp");
    if (!q) return KillProgram(&g_prog), false;
    SetForegroundWindow(q);
    CHECK(WaitUntil([&] { return GetForegroundWindow() == q; }, 3000));
    PressKeys({VK_RETURN});
    CHECK_MSG(WaitGone(q), "Enter did not close the question");
    // Like a Start stopped by a check: no box, no file, the bar as it was.
    Sleep(300);
    CHECK_MSG(NoBoxOpen(), "a box came after No");
    ExpectBarUntouched();
    ExpectOriginals(originals);

    CheckGroup("the question answered with the No button");
    PressStart();
    q = ExpectOverwriteQuestion(nullptr);
    if (!q) return KillProgram(&g_prog), false;
    PostMessageA(q, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), (LPARAM)GetDlgItem(q, IDNO));
    CHECK(WaitGone(q));
    Sleep(300);
    CHECK_MSG(NoBoxOpen(), "a box came after No");
    ExpectBarUntouched();
    ExpectOriginals(originals);

    CheckGroup("the question answered Yes: the originals are written over");
    PressStart();
    q = ExpectOverwriteQuestion(nullptr);
    if (!q) return KillProgram(&g_prog), false;
    PostMessageA(q, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), (LPARAM)GetDlgItem(q, IDYES));
    CHECK(WaitGone(q));
    MessageBoxInfo done = FollowBatch((int)images.size(), 120000);
    CHECK_EQ_STR(done.caption, "提示");
    CHECK_EQ_STR(done.text, kDone);
    CHECK(CloseMessageBox(done.h));
    for (auto& f : originals)
        CHECK_MSG(FileBytes(Sub("same\\") + f.first) != f.second, "%s was not written over", f.first.c_str());
    // check_outputs.sh reads them back at their new sizes.
    FILE* expected = fopen((g_dir + "\\expected_overwrite.txt").c_str(), "wb");
    if (CHECK(expected != NULL)) {
        WriteExpected(expected, "same", images, {false, false, 0, 0, 0.8f, 80, "LZW"});
        fclose(expected);
    }

    CheckGroup("the Exit button");
    PostClick(Ctl(ID_EXIT));
    ExpectExitZero("Exit button");
    return true;
}

// ---- scenario: closing during a batch ------------------------------------------------

static bool ScenarioClose()
{
    std::vector<InputImage> big = FixtureImages("big");
    if (!CHECK_MSG(big.size() >= 4, "fixture_sizes.txt: %d big images", (int)big.size())) return false;
    // The program converts as many files at once as there are processors:
    // with three times as many files, the batch is still going when the
    // first files are done, however many processors this machine has
    // (otherwise the last files can finish, and the completion box open,
    // before the close arrives).
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    std::string first = Sub("big\\") + big[0].name;
    for (int n = (int)big.size() + 1; n <= 3 * (int)si.dwNumberOfProcessors; n++) {
        char name[32];
        snprintf(name, sizeof name, "big%02d.png", n);
        if (!CHECK(CopyFileA(first.c_str(), (Sub("big\\") + name).c_str(), FALSE))) return false;
        big.push_back({name, big[0].w, big[0].h});
    }
    FILE* expected = fopen((g_dir + "\\expected_close.txt").c_str(), "wb");
    if (!CHECK(expected != NULL)) return false;
    const char* ways[] = {"the Exit button", "the close box", "Alt+F4"};
    const char* outs[] = {"out_close_exit", "out_close_box", "out_close_altf4"};
    for (int i = 0; i < 3; i++) {
        CheckGroup((std::string("closing with ") + ways[i] + " during a batch").c_str());
        if (!Launch()) return false;
        ChooseFolders("big", outs[i]);
        SetTextOf(Ctl(ID_PNG), "9");
        PressStart();
        // Mid-batch: the first file is done, the rest are not.
        CHECK(WaitUntil([] { return BarPos() >= 1 || !NoBoxOpen(); }, 120000));
        int pos = BarPos();
        CHECK_EQ_INT(BarHigh(), (int)big.size());
        bool allEnabled = true;
        for (auto& c : ChildrenOf(g_prog.main)) allEnabled = allEnabled && IsWindowEnabled(c.h);
        CHECK_MSG(allEnabled, "a control was disabled during the batch");
        printf("info: closing at %d of %d\n", pos, (int)big.size());
        if (i == 0) PostClick(Ctl(ID_EXIT));
        if (i == 1) PostMessageA(g_prog.main, WM_SYSCOMMAND, SC_CLOSE, 0);
        if (i == 2) {
            CHECK(ForegroundMain());
            PressKeys({VK_MENU, VK_F4});
        }
        // The window goes at once; the process when no file is half-written.
        HWND main = g_prog.main;
        CHECK_MSG(WaitUntil([&] { return !IsWindow(main) || !IsWindowVisible(main); }, 5000),
                  "the window stayed open");
        ExpectExitZero(ways[i], 120000);
        WriteExpected(expected, outs[i], big, {false, false, 0, 0, 0.8f, 80, "LZW"});
    }
    fclose(expected);
    return true;
}

// ---- scenario: display scaling ------------------------------------------------------

static const DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// Launch at dpi: the program starts while the prefix's display scale is dpi.
static HWND LaunchAtDpi(int dpi)
{
    bool started = StartProgramAtDpi(&g_prog, g_exe, "", "PelloquinClass", dpi, g_dir, 30000);
    g_watchedPid = g_prog.pi.dwProcessId;
    if (!CHECK_MSG(started, "%s did not show its window at %d DPI", g_exe.c_str(), dpi)) {
        KillProgram(&g_prog);
        return NULL;
    }
    WaitUntil([] { return IsWindowVisible(g_prog.main) != 0; }, 5000);
    Sleep(200);
    return g_prog.main;
}

static void ExitByButton()
{
    PostClick(Ctl(ID_EXIT));
    ExpectExitZero("Exit button");
}

static const DpiProgram kDpiProgram = { "pelloquin", "Pelloquin", WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, true,
                                        kControls, 29, -1, LaunchAtDpi, ExitByButton, NULL };

// ---- benchmark: start-up time ----------------------------------------------------------

// Starts each program in turn, ROUNDS times (the order turned by one each
// round, so none always comes first), and times it from CreateProcess until
// its window is shown, which is after WM_CREATE has made every control; the
// program is then ended with its Exit button. Prints every time and, per
// program, the median, the lowest and the mean. Not a test: no figure is
// judged here.
static int BenchStartup(int rounds, const std::vector<std::string>& exes)
{
    std::vector<std::vector<double>> times(exes.size());
    for (int r = 0; r < rounds; r++) {
        for (size_t k = 0; k < exes.size(); k++) {
            size_t i = (k + (size_t)r) % exes.size();
            STARTUPINFOA si = {};
            si.cb = sizeof si;
            PROCESS_INFORMATION pi = {};
            std::string cmd = "\"" + exes[i] + "\"";
            std::vector<char> line(cmd.begin(), cmd.end());
            line.push_back(0);
            double t0 = NowMs();
            if (!CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
                printf("startup: %s did not start (error %lu)\n", exes[i].c_str(), GetLastError());
                return 1;
            }
            HWND w = NULL;
            double end = t0 + 30000;
            while (!(w = FindTopLevel("PelloquinClass", NULL, pi.dwProcessId)) && NowMs() < end) Sleep(1);
            double ms = NowMs() - t0;
            Program p;
            p.pi = pi;
            p.main = w;
            if (!w) {
                printf("startup: %s showed no window within 30 s\n", exes[i].c_str());
                KillProgram(&p);
                return 1;
            }
            times[i].push_back(ms);
            printf("round %d %s: %.1f ms\n", r + 1, exes[i].c_str(), ms);
            PostClick(GetDlgItem(w, ID_EXIT));
            if (WaitProgramExit(&p, 10000) != 0) {
                printf("startup: %s did not end with 0 after Exit\n", exes[i].c_str());
                return 1;
            }
        }
    }
    for (size_t i = 0; i < exes.size(); i++) {
        std::vector<double> v = times[i];
        std::sort(v.begin(), v.end());
        double sum = 0;
        for (double t : v) sum += t;
        double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        printf("%s: median %.1f ms, lowest %.1f ms, mean %.1f ms over %d starts\n", exes[i].c_str(), median, v[0],
               sum / (double)v.size(), (int)v.size());
    }
    return 0;
}

int main(int argc, char** argv)
{
    DriverInit();
    char full[MAX_PATH];
    if (argc >= 4 && strcmp(argv[1], "startup") == 0) {
        std::vector<std::string> exes;
        for (int i = 3; i < argc; i++) {
            GetFullPathNameA(argv[i], sizeof full, full, NULL);
            exes.push_back(full);
        }
        return BenchStartup(atoi(argv[2]) > 0 ? atoi(argv[2]) : 1, exes);
    }
    if (argc < 4) {
        printf("usage: pelloquin_e2e window|start_boxes|settings|batch|overwrite|close PELLOQUIN_EXE E2E_DIR\n"
               "       pelloquin_e2e dpi PELLOQUIN_EXE E2E_DIR DPI [SHOTDIR]\n"
               "       pelloquin_e2e startup ROUNDS PELLOQUIN_EXE...  (start-up times, a benchmark)\n");
        return 2;
    }
    GetFullPathNameA(argv[2], sizeof full, full, NULL);
    g_exe = full;
    GetFullPathNameA(argv[3], sizeof full, full, NULL);
    g_dir = full;
    while (!g_dir.empty() && g_dir.back() == '\\') g_dir.pop_back();

    // Every text comparison below is in GBK.
    CheckGroup("code page");
    if (!CHECK_MSG(GetACP() == 936, "GetACP() = %u", GetACP())) return CheckSummary();
    // Without the zh_CN.UTF-8 locale (LOCPATH) GetACP can still say 936 while
    // Chinese file names do not map.
    if (!CHECK_MSG(FileExists(Sub("all\\照片.png")), "Chinese file names do not map: is the zh_CN.UTF-8 locale there?"))
        return CheckSummary();

    // Each scenario's time limit stays below its test's TIMEOUT.
    std::string s = argv[1];
    UINT_PTR seconds = s == "window" ? 100 : s == "start_boxes" || s == "overwrite" ? 160 : s == "close" ? 380 : 280;
    CloseHandle(CreateThread(NULL, 0, Watchdog, (void*)seconds, 0, NULL));
    // A scenario answers true only when it ran to its end: one that stopped
    // early fails the driver even when every check it reached passed.
    bool finished;
    if (s == "window") finished = ScenarioWindow();
    else if (s == "start_boxes") finished = ScenarioStartBoxes();
    else if (s == "settings") finished = ScenarioSettings();
    else if (s == "batch") finished = ScenarioBatch();
    else if (s == "overwrite") finished = ScenarioOverwrite();
    else if (s == "close") finished = ScenarioClose();
    else if (s == "dpi" && argc >= 5) finished = RunDpiScenario(kDpiProgram, atoi(argv[4]), argc > 5 ? argv[5] : "");
    else {
        printf("unknown scenario %s\n", argv[1]);
        return 2;
    }
    CHECK_MSG(finished, "scenario %s stopped before its end", s.c_str());
    if (g_prog.pi.hProcess) {
        CHECK_MSG(false, "the program was still running at the end: killed");
        KillProgram(&g_prog);
    }
    return CheckSummary();
}
