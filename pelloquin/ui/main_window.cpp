// Pelloquin's entry point and main window: start-up and shut-down, the
// font, the 29 controls, the folder picker and the window procedure, which
// hands each command to a small handler. Sizes, places and the font height
// are in 96-DPI units, scaled by the window's DPI when the window is made
// and when its DPI changes.
#include "main_window.h"

#include <commctrl.h>
#include <objbase.h>
#include <shlobj.h>
#include <string.h>

#include "batch_job.h"
#include "batch_settings.h"
#include "dpi_scaling.h"
#include "formats/format.h"

HWND g_hwnd;
HWND g_hProgress;
HFONT g_hNormalFont;

static const char kClassName[] = "PelloquinClass";
static const int kIconId = 1000;
// The main window: fixed size (580 x 500 with frame and menu bar, at 96 DPI).
static const DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
static const int kWindowWidth = 580, kWindowHeight = 500;

// GUI thread only: the DPI the window is laid out for (the screen's until
// the window exists), and the one the font was made for.
static int g_dpi = USER_DEFAULT_SCREEN_DPI;
static int g_fontDpi;

// ---- font ----------------------------------------------------------------------

static HFONT MakeNormalFont(int dpi)
{
    LOGFONTA lf;
    memset(&lf, 0, sizeof lf);
    lf.lfHeight = ScaleForDpi(-12, dpi);
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    strcpy(lf.lfFaceName, "微软雅黑");
    return CreateFontIndirectA(&lf);
}

// Before the window exists: at the screen's DPI, where the window will
// usually open.
void CreateNormalFont(void)
{
    g_fontDpi = ScreenDpi();
    g_hNormalFont = MakeNormalFont(g_fontDpi);
}

// The font at dpi in place of the current one, which is deleted; false
// (and the current one kept) when it cannot be made.
static bool RemakeNormalFont(int dpi)
{
    HFONT font = MakeNormalFont(dpi);
    if (!font) return false;
    DestroyNormalFont();
    g_hNormalFont = font;
    g_fontDpi = dpi;
    return true;
}

void DestroyNormalFont(void)
{
    if (!g_hNormalFont) return;
    DeleteObject(g_hNormalFont);
    g_hNormalFont = NULL;
}

void SetControlFont(HWND control)
{
    if (control && g_hNormalFont) SendMessageA(control, WM_SETFONT, (WPARAM)g_hNormalFont, 0);
}

// ---- controls ------------------------------------------------------------------

enum {
    kLabel = WS_CHILD | WS_VISIBLE | SS_LEFT,
    kPushButton = WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON,
    kCheckBox = WS_CHILD | WS_VISIBLE | BS_CHECKBOX,  // flipped by the window, not by the button
    kPathField = WS_CHILD | WS_VISIBLE | WS_BORDER | ES_READONLY,
    kNumberField = WS_CHILD | WS_VISIBLE | WS_BORDER,
    kProgressBar = WS_CHILD | WS_VISIBLE | PBS_SMOOTH,
};

struct ControlRow {
    const char* cls;
    const char* text;
    DWORD style;
    int x, y, width, height, id;
};

// In creation order; the number fields start with the settings' defaults.
static const ControlRow kControls[] = {
    {"STATIC", "输入文件夹:", kLabel, 20, 20, 100, 25, 0},
    {"BUTTON", "浏览...", kPushButton, 130, 20, 80, 25, IDC_BROWSE_INPUT},
    {"EDIT", "", kPathField, 220, 20, 320, 25, IDC_INPUT_PATH},
    {"STATIC", "输出文件夹:", kLabel, 20, 60, 100, 25, 0},
    {"BUTTON", "浏览...", kPushButton, 130, 60, 80, 25, IDC_BROWSE_OUTPUT},
    {"EDIT", "", kPathField, 220, 60, 320, 25, IDC_OUTPUT_PATH},
    {"STATIC", "功能选择:", kLabel, 20, 100, 100, 25, 0},
    {"BUTTON", "缩放", kCheckBox, 130, 100, 60, 25, IDC_RESIZE},
    {"BUTTON", "压缩", kCheckBox, 200, 100, 60, 25, IDC_COMPRESS},
    {"STATIC", "缩放设置:", kLabel, 20, 140, 100, 25, 0},
    {"BUTTON", "固定宽度", kCheckBox, 130, 140, 80, 25, IDC_FIXED_WIDTH},
    {"EDIT", "800", kNumberField, 220, 140, 60, 25, IDC_WIDTH},
    {"BUTTON", "固定高度", kCheckBox, 300, 140, 80, 25, IDC_FIXED_HEIGHT},
    {"EDIT", "600", kNumberField, 390, 140, 60, 25, IDC_HEIGHT},
    {"STATIC", "缩放比例(%):", kLabel, 20, 180, 100, 25, 0},
    {"EDIT", "80", kNumberField, 130, 180, 60, 25, IDC_RATIO},
    {"STATIC", "缩放比例在未设置宽高时生效", kLabel, 200, 180, 200, 25, 0},
    {"STATIC", "压缩设置:", kLabel, 20, 220, 100, 25, 0},
    {"STATIC", "JPEG质量(1-100):", kLabel, 130, 220, 120, 25, 0},
    {"EDIT", "80", kNumberField, 260, 220, 60, 25, IDC_JPEG_QUALITY},
    {"STATIC", "PNG压缩(0-9):", kLabel, 340, 220, 100, 25, 0},
    {"EDIT", "6", kNumberField, 450, 220, 60, 25, IDC_PNG_LEVEL},
    {"STATIC", "TIFF压缩(0-3):", kLabel, 340, 260, 100, 25, 0},
    {"EDIT", "1", kNumberField, 450, 260, 60, 25, IDC_TIFF_LEVEL},
    {"STATIC", "0=不压缩 1=LZW 2=G3 3=G4", kLabel, 130, 260, 200, 25, 0},
    {"BUTTON", "开始处理", kPushButton, 200, 320, 100, 35, IDC_START},
    {"BUTTON", "退出", kPushButton, 320, 320, 100, 35, IDC_EXIT},
    {"STATIC", "处理进度:", kLabel, 20, 370, 100, 25, 0},
    {PROGRESS_CLASSA, "", kProgressBar, 130, 370, 410, 25, IDC_PROGRESS},
};
static const int kControlCount = (int)(sizeof kControls / sizeof kControls[0]);

// Every control in table order (labels too), for moving them when the DPI changes.
static HWND g_controlWindows[kControlCount];

void InitControls(HWND parent)
{
    for (int i = 0; i < kControlCount; i++) {
        const ControlRow& row = kControls[i];
        HWND h = CreateWindowExA(0, row.cls, row.text, row.style, ScaleForDpi(row.x, g_dpi), ScaleForDpi(row.y, g_dpi),
                                 ScaleForDpi(row.width, g_dpi), ScaleForDpi(row.height, g_dpi), parent,
                                 (HMENU)(INT_PTR)row.id, NULL, NULL);
        g_controlWindows[i] = h;
        if (row.id == IDC_PROGRESS) {
            // The bar keeps the platform's font, range and position until the first Start.
            g_hProgress = h;
            continue;
        }
        SetControlFont(h);
        if (row.id == IDC_RESIZE || row.id == IDC_COMPRESS) CheckDlgButton(parent, row.id, BST_CHECKED);
    }
}

// ---- folder picker ---------------------------------------------------------------

void SelectFolder(HWND owner, char* path, const char* title)
{
    wchar_t wideTitle[260];
    memset(wideTitle, 0, sizeof wideTitle);
    MultiByteToWideChar(CP_ACP, 0, title, -1, wideTitle, 260);

    BROWSEINFOW bi;
    memset(&bi, 0, sizeof bi);
    bi.hwndOwner = owner;
    bi.lpszTitle = wideTitle;
    bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE;  // 0x51
    LPITEMIDLIST items = SHBrowseForFolderW(&bi);
    if (!items) return;  // cancelled

    wchar_t widePath[260];
    memset(widePath, 0, sizeof widePath);
    if (SHGetPathFromIDListW(items, widePath)) {
        // Converted aside first: a path that does not fit 259 bytes fails the
        // conversion, possibly after writing part of it, and must not replace
        // the whole path the buffer holds.
        char narrow[260];
        memset(narrow, 0, sizeof narrow);
        if (WideCharToMultiByte(CP_ACP, 0, widePath, -1, narrow, sizeof narrow, NULL, NULL) > 0)
            memcpy(path, narrow, sizeof narrow);
    }
    CoTaskMemFree(items);
}

// ---- commands --------------------------------------------------------------------

static bool IsOptionBox(int id)
{
    return id == IDC_RESIZE || id == IDC_COMPRESS || id == IDC_FIXED_WIDTH || id == IDC_FIXED_HEIGHT;
}

// The boxes are plain BS_CHECKBOX: each click flips the box here, once.
static void FlipCheckBox(HWND hwnd, int id)
{
    UINT now = IsDlgButtonChecked(hwnd, id);
    CheckDlgButton(hwnd, id, now == BST_UNCHECKED ? BST_CHECKED : BST_UNCHECKED);
}

// The field shows the stored path also after a cancel.
static void ChooseFolder(HWND hwnd, char* dir, const char* title, int fieldId)
{
    SelectFolder(hwnd, dir, title);
    SetDlgItemTextA(hwnd, fieldId, dir);
}

static void OnCommand(HWND hwnd, WPARAM wParam)
{
    int id = LOWORD(wParam);
    if (IsOptionBox(id)) {
        if (HIWORD(wParam) == BN_CLICKED) FlipCheckBox(hwnd, id);
        return;
    }
    switch (id) {
    case IDC_BROWSE_INPUT: ChooseFolder(hwnd, g_inputDir, "选择输入文件夹", IDC_INPUT_PATH); break;
    case IDC_BROWSE_OUTPUT: ChooseFolder(hwnd, g_outputDir, "选择输出文件夹", IDC_OUTPUT_PATH); break;
    case IDC_START: RunStartCommand(); break;
    case IDC_EXIT: DestroyWindow(hwnd); break;
    case IDM_USAGE_HELP: ShowUsageHelp(hwnd); break;
    case IDM_ABOUT: ShowAboutDialog(hwnd); break;
    default: break;
    }
}

// ---- display scaling ---------------------------------------------------------------

// The font was made before the window, at the screen's DPI: made again if
// the window opens on a monitor of another.
static void OnCreate(HWND hwnd)
{
    g_dpi = WindowDpi(hwnd);
    if (g_hNormalFont && g_fontDpi != g_dpi) RemakeNormalFont(g_dpi);
    CreateMenus(hwnd);
    InitControls(hwnd);
}

// The window moved to a monitor of another DPI (or that monitor's scale
// changed): the font made again, every control moved to its scaled place,
// the window to the place the system suggests.
static void OnDpiChanged(HWND hwnd, int dpi, const RECT* suggested)
{
    g_dpi = dpi;
    bool newFont = RemakeNormalFont(dpi);
    HDWP moves = BeginDeferWindowPos(kControlCount);
    for (int i = 0; i < kControlCount; i++) {
        const ControlRow& row = kControls[i];
        HWND h = g_controlWindows[i];
        if (!h) continue;
        if (newFont && row.id != IDC_PROGRESS) SetControlFont(h);
        if (moves)
            moves = DeferWindowPos(moves, h, NULL, ScaleForDpi(row.x, dpi), ScaleForDpi(row.y, dpi),
                                   ScaleForDpi(row.width, dpi), ScaleForDpi(row.height, dpi),
                                   SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (moves) EndDeferWindowPos(moves);
    SetWindowPos(hwnd, NULL, suggested->left, suggested->top, suggested->right - suggested->left,
                 suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
    SetWindowIconsForDpi(hwnd, GetModuleHandleA(NULL), kIconId, dpi);
    // SetControlFont asks for no redraw.
    RedrawWindow(hwnd, NULL, NULL, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_CREATE:
        OnCreate(hwnd);
        return 0;
    case WM_DPICHANGED:
        OnDpiChanged(hwnd, HIWORD(wParam), (const RECT*)lParam);
        return 0;
    case WM_COMMAND:
        OnCommand(hwnd, wParam);
        return 0;
    case WM_PROGRESS_NOTIFY:
        UpdateProgress();
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

// ---- start-up and shut-down --------------------------------------------------------

static bool RegisterMainClass(HINSTANCE hInstance)
{
    WNDCLASSEXA wc;
    memset(&wc, 0, sizeof wc);
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = hInstance;
    wc.hIcon = LoadIconA(NULL, IDI_APPLICATION);
    wc.hCursor = LoadCursorA(NULL, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = kClassName;
    return RegisterClassExA(&wc) != 0;
}

// Outer size at the DPI the window was laid out for; made on a monitor of
// another DPI than the screen's, it is sized again.
static HWND CreateMainWindow(HINSTANCE hInstance)
{
    int dpi = ScreenDpi();
    SIZE size = WindowSizeForDpi(kWindowWidth, kWindowHeight, kWindowStyle, TRUE, 0, dpi);
    HWND hwnd = CreateWindowExA(0, kClassName, "Pelloquin", kWindowStyle, CW_USEDEFAULT, CW_USEDEFAULT, size.cx,
                                size.cy, NULL, NULL, hInstance, NULL);
    if (hwnd && g_dpi != dpi) {
        size = WindowSizeForDpi(kWindowWidth, kWindowHeight, kWindowStyle, TRUE, 0, g_dpi);
        SetWindowPos(hwnd, NULL, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return hwnd;
}

// The progress bar's class and the folder picker's COM objects, before the
// window exists.
static bool InitSystemComponents(void)
{
    INITCOMMONCONTROLSEX icc;
    icc.dwSize = sizeof icc;
    icc.dwICC = ICC_PROGRESS_CLASS;
    InitCommonControlsEx(&icc);
    return SUCCEEDED(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED));
}

static int RunMessageLoop(void)
{
    MSG msg;
    BOOL got;
    while ((got = GetMessageA(&msg, NULL, 0, 0)) != 0) {
        if (got == -1) return 0;  // the queue is unusable: end as if quit
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return (int)msg.wParam;
}

static void ShowStartupError(const char* text)
{
    MessageBoxA(NULL, text, "错误", MB_OK | MB_ICONERROR);
}

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int nCmdShow)
{
    InitializeCriticalSection(&g_cs);
    CreateNormalFont();
    if (!InitImaging()) {
        ShowStartupError("GDI+ 初始化失败!");
        DestroyNormalFont();
        DeleteCriticalSection(&g_cs);
        return 0;
    }
    bool comReady = InitSystemComponents();

    int exitCode = 0;
    if (!RegisterMainClass(hInstance)) {
        ShowStartupError("窗口类注册失败!");
    } else {
        g_hwnd = CreateMainWindow(hInstance);
        if (!g_hwnd) {
            ShowStartupError("窗口创建失败!");
        } else {
            SetWindowIconsForDpi(g_hwnd, hInstance, kIconId, g_dpi);
            ShowWindow(g_hwnd, nCmdShow);
            UpdateWindow(g_hwnd);
            exitCode = RunMessageLoop();
        }
    }

    // The window may be gone while workers still convert: the lock and the
    // process stay until no file is half-written.
    WaitForConversions();
    if (comReady) CoUninitialize();
    DestroyNormalFont();
    DeleteCriticalSection(&g_cs);
    return exitCode;
}
