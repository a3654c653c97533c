// Tolvane's entry point and control window: the settings (port, root folder,
// default pages, LAN access, logging), the start/stop button, the status
// line and the log view. The window starts the listener on its own thread
// and stops it through the shared state; it never waits for a server thread.
// Sizes, places and the font height are in 96-DPI units, scaled by the
// window's DPI when the window is made and when its DPI changes.
#include "control_window.h"

#include <shlobj.h>
#include <stdlib.h>
#include <string.h>

#include "display.h"
#include "dpi_scaling.h"
#include "listener.h"
#include "server_state.h"

HINSTANCE hInst;
HWND hWnd;
HWND hPortEdit, hRootEdit, hRootBtn, hDefaultPagesEdit, hStartBtn, hLogEdit;
HWND hLocalIpStatic, hLanAccessCheck, hShowLogCheck;
HFONT hMsyhFont;
HBRUSH hBgBrush;

// The main window: fixed size (600 x 530 with its frame, at 96 DPI).
#define WINDOW_STYLE (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX)
#define WINDOW_WIDTH 600
#define WINDOW_HEIGHT 530
#define FONT_HEIGHT (-13)

#define STYLE_LABEL (WS_CHILD | WS_VISIBLE)
#define STYLE_FIELD (WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL)
#define STYLE_BUTTON (WS_CHILD | WS_VISIBLE)
#define STYLE_CHECK (WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX)
#define STYLE_LOG (WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_READONLY)

struct ControlRow {
    const char* cls;
    const char* text;
    DWORD style;
    int x, y, width, height;
    int id;
    HWND* handle;  // NULL: the window keeps no handle (labels)
};

// The controls in creation order. Rows start at 10 and step by 37 (row 25 +
// gap 12); the log view sits 12 + 12 below the gap after its label.
static const ControlRow kControls[] = {
    {"STATIC", "端口:", STYLE_LABEL, 20, 10, 60, 25, 0, NULL},
    {"EDIT", "8080", STYLE_FIELD, 80, 10, 100, 25, 0, &hPortEdit},
    {"STATIC", "根目录:", STYLE_LABEL, 20, 47, 60, 25, 0, NULL},
    {"EDIT", ".", STYLE_FIELD, 80, 47, 400, 25, 0, &hRootEdit},
    {"BUTTON", "浏览...", STYLE_BUTTON, 490, 47, 90, 25, ID_ROOT_BUTTON, &hRootBtn},
    {"STATIC", "默认首页:", STYLE_LABEL, 20, 84, 60, 25, 0, NULL},
    {"EDIT", BUILTIN_DEFAULT_PAGES, STYLE_FIELD, 80, 84, 500, 25, 0, &hDefaultPagesEdit},
    {"BUTTON", "允许局域网访问", STYLE_CHECK, 20, 121, 150, 25, ID_LAN_CHECK, &hLanAccessCheck},
    {"BUTTON", "显示日志", STYLE_CHECK, 200, 121, 100, 25, ID_SHOWLOG_CHECK, &hShowLogCheck},
    {"BUTTON", "启动服务器", STYLE_BUTTON, 20, 158, 560, 25, ID_START_BUTTON, &hStartBtn},
    {"STATIC", "服务器未启动", STYLE_LABEL, 20, 195, 560, 25, 0, &hLocalIpStatic},
    {"STATIC", "运行日志:", STYLE_LABEL, 20, 232, 560, 25, 0, NULL},
    {"EDIT", "", STYLE_LOG, 20, 268, 560, 220, 0, &hLogEdit},
};
#define CONTROL_COUNT (int)(sizeof kControls / sizeof kControls[0])

// Window thread only: the DPI the window is laid out for, and every control
// in table order (the labels too, so a change of DPI can move them).
static int g_dpi = USER_DEFAULT_SCREEN_DPI;
static HWND g_controlWindows[CONTROL_COUNT];

void SetControlFont(HWND control)
{
    if (control && IsWindow(control) && hMsyhFont) SendMessageA(control, WM_SETFONT, (WPARAM)hMsyhFont, TRUE);
}

BOOL CALLBACK EnumChildFontProc(HWND child, LPARAM font)
{
    SendMessageA(child, WM_SETFONT, (WPARAM)font, TRUE);
    return TRUE;
}

int CALLBACK BrowseFolderCallback(HWND dialog, UINT message, LPARAM, LPARAM font)
{
    if (message == BFFM_INITIALIZED) {
        SendMessageA(dialog, WM_SETFONT, (WPARAM)font, TRUE);
        EnumChildWindows(dialog, EnumChildFontProc, font);
    }
    return 0;
}

// The folder dialog has no owner, so the window stays usable meanwhile.
void select_root_directory(void)
{
    BROWSEINFOA info;
    memset(&info, 0, sizeof info);
    info.lpszTitle = "选择网站根目录";
    if (hMsyhFont) {
        info.lpfn = BrowseFolderCallback;
        info.lParam = (LPARAM)hMsyhFont;
    }
    LPITEMIDLIST item = SHBrowseForFolderA(&info);
    if (!item) return;
    char path[MAX_PATH] = "";
    if (SHGetPathFromIDListA(item, path)) {
        SetWindowTextA(hRootEdit, path);
        OnRootTextChanged();
        AppendLog("选择网站根目录: %s", path);
    }
    CoTaskMemFree(item);
}

static int IsTicked(HWND box)
{
    return SendMessageA(box, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
}

static void OnStartCommand(HWND window)
{
    char portText[16] = "";
    GetWindowTextA(hPortEdit, portText, sizeof portText);
    // atoi's reading (white space, sign, digits up to the first other
    // character), but a number too long for an int saturates instead of
    // being undefined, and so lands outside 1..65535.
    long port = strtol(portText, NULL, 10);
    if (port < 1 || port > 65535) {
        MessageBoxA(window, "请输入有效的端口号(1-65535)", "错误", MB_ICONERROR);
        return;
    }
    char pages[260] = "";
    GetWindowTextA(hDefaultPagesEdit, pages, sizeof pages);
    parse_default_pages(pages);
    allowLanAccess = IsTicked(hLanAccessCheck);
    showLog = IsTicked(hShowLogCheck);
    isRunning = 1;
    SetWindowTextA(hStartBtn, "停止服务器");

    int* cell = (int*)malloc(sizeof(int));
    uintptr_t thread = 0;
    if (cell) {
        *cell = (int)port;
        thread = _beginthreadex(NULL, 0, server_listen_thread, cell, 0, NULL);
    }
    if (thread) {
        CloseHandle((HANDLE)thread);
        return;
    }
    DWORD error = GetLastError();
    free(cell);
    AppendLog("创建服务器监听线程失败，错误: %d", (int)error);
    isRunning = 0;
    SetWindowTextA(hStartBtn, "启动服务器");
}

// The listener, woken by the closed socket, reports the end itself.
static void OnStopCommand(void)
{
    request_server_stop();
    SetWindowTextA(hStartBtn, "启动服务器");
}

static void OnLanCommand(HWND window)
{
    set_lan_access(IsTicked(hLanAccessCheck));
    if (!isRunning) return;
    AppendLog("局域网访问已%s", allowLanAccess ? "开启" : "关闭");
    MessageBoxA(window, "设置将在服务器重启后生效", "提示", MB_ICONINFORMATION);
}

static void OnShowLogCommand(void)
{
    showLog = IsTicked(hShowLogCheck);
    if (!showLog) ClearLog();
}

static void OnCommand(HWND window, WPARAM wParam, LPARAM lParam)
{
    if ((HWND)lParam == hRootEdit && hRootEdit && HIWORD(wParam) == EN_CHANGE) {
        OnRootTextChanged();
        return;
    }
    switch (LOWORD(wParam)) {
    case ID_ROOT_BUTTON: select_root_directory(); break;
    case ID_START_BUTTON:
        if (isRunning) OnStopCommand();
        else OnStartCommand(window);
        break;
    case ID_LAN_CHECK: OnLanCommand(window); break;
    case ID_SHOWLOG_CHECK: OnShowLogCommand(); break;
    case ID_TRAY_SHOW: RestoreFromTray(window); break;
    case ID_TRAY_EXIT: SendMessageA(window, WM_CLOSE, 0, 0); break;
    default: break;
    }
}

static void CreateControls(HWND window)
{
    for (int i = 0; i < CONTROL_COUNT; i++) {
        const ControlRow& row = kControls[i];
        HWND control = CreateWindowExA(0, row.cls, row.text, row.style, ScaleForDpi(row.x, g_dpi),
                                       ScaleForDpi(row.y, g_dpi), ScaleForDpi(row.width, g_dpi),
                                       ScaleForDpi(row.height, g_dpi), window, (HMENU)(INT_PTR)row.id, hInst, NULL);
        g_controlWindows[i] = control;
        if (row.handle) *row.handle = control;
        if (row.style == STYLE_CHECK) SendMessageA(control, BM_SETCHECK, BST_CHECKED, 0);
        SetControlFont(control);
    }
}

// The machine's first IPv4 address other than the loopback one, into
// g_local_ip for the status line of a run with LAN access; logged. Once,
// while the window is created.
static void GetLocalIP(void)
{
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        AppendLog("Winsock初始化失败，无法获取本地IP");
        return;
    }
    char host[256];
    memset(host, 0, sizeof host);
    if (gethostname(host, sizeof host) == 0) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        struct addrinfo* list = NULL;
        if (getaddrinfo(host, NULL, &hints, &list) == 0) {
            for (struct addrinfo* a = list; a; a = a->ai_next) {
                char text[22];
                memset(text, 0, sizeof text);
                inet_ntop(AF_INET, &((struct sockaddr_in*)a->ai_addr)->sin_addr, text, sizeof text);
                if (text[0] && strcmp(text, "127.0.0.1") != 0) {
                    memcpy(g_local_ip, text, strlen(text) + 1);
                    break;
                }
            }
            freeaddrinfo(list);
        }
    }
    WSACleanup();
    AppendLog("检测到本地IP: %s", g_local_ip);
}

static HFONT CreateUiFont(int dpi)
{
    return CreateFontA(ScaleForDpi(FONT_HEIGHT, dpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0,
                       0, 0, "Microsoft YaHei");
}

static LRESULT OnCreate(HWND window)
{
    g_dpi = WindowDpi(window);
    hBgBrush = CreateSolidBrush(BACKGROUND_COLOR);
    hMsyhFont = CreateUiFont(g_dpi);
    if (!hMsyhFont) MessageBoxA(window, "创建微软雅黑字体失败，将使用默认字体", "警告", MB_ICONWARNING);
    InitRootText();
    CreateControls(window);
    OnRootTextChanged();
    InitLogLock();
    parse_default_pages(BUILTIN_DEFAULT_PAGES);
    GetLocalIP();
    InitTrayIcon(window);
    return 0;
}

// The window moved to a monitor of another DPI (or that monitor's scale
// changed): the font made again, every control moved to its scaled place,
// the window to the place the system suggests. A font that cannot be made
// at the new DPI leaves the old one in use.
static LRESULT OnDpiChanged(HWND window, int dpi, const RECT* suggested)
{
    g_dpi = dpi;
    HFONT old = hMsyhFont;
    HFONT font = CreateUiFont(dpi);
    if (font) hMsyhFont = font;
    HDWP moves = BeginDeferWindowPos(CONTROL_COUNT);
    for (int i = 0; i < CONTROL_COUNT; i++) {
        const ControlRow& row = kControls[i];
        HWND control = g_controlWindows[i];
        if (!control) continue;
        if (font) SetControlFont(control);
        if (moves)
            moves = DeferWindowPos(moves, control, NULL, ScaleForDpi(row.x, dpi), ScaleForDpi(row.y, dpi),
                                   ScaleForDpi(row.width, dpi), ScaleForDpi(row.height, dpi),
                                   SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (moves) EndDeferWindowPos(moves);
    if (font && old) DeleteObject(old);
    SetWindowPos(window, NULL, suggested->left, suggested->top, suggested->right - suggested->left,
                 suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
    SetWindowIconsForDpi(window, hInst, ICON_RESOURCE_ID, dpi);
    return 0;
}

static LRESULT OnCtlColorStatic(HDC dc)
{
    SetTextColor(dc, TEXT_COLOR);
    SetBkColor(dc, BACKGROUND_COLOR);
    return (LRESULT)hBgBrush;
}

// No confirmation, and no waiting for the server threads.
static void OnClose(HWND window)
{
    request_server_stop();
    DestroyTrayIcon();
    DestroyWindow(window);
}

// log_cs stays: server threads may still log after the window has gone.
static void OnDestroy(void)
{
    if (hMsyhFont) {
        DeleteObject(hMsyhFont);
        hMsyhFont = NULL;
    }
    if (hBgBrush) {
        DeleteObject(hBgBrush);
        hBgBrush = NULL;
    }
    PostQuitMessage(0);
}

LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CREATE: return OnCreate(window);
    case WM_CTLCOLORSTATIC: return OnCtlColorStatic((HDC)wParam);
    case WM_COMMAND: OnCommand(window, wParam, lParam); return 0;
    case WM_SYSCOMMAND: return OnSysCommand(window, wParam, lParam);
    case WM_TRAYICON: OnTrayNotify(window, lParam); return 0;
    case WM_REFRESH_LOG: OnRefreshLog(); return 0;
    case WM_DPICHANGED: return OnDpiChanged(window, HIWORD(wParam), (const RECT*)lParam);
    case WM_TIMER:
        if (wParam != REFRESH_TIMER_ID) break;
        OnRefreshTimer(window);
        return 0;
    case WM_CLOSE: OnClose(window); return 0;
    case WM_DESTROY: OnDestroy(); return 0;
    }
    if (message != 0 && message == TaskbarCreatedMessage()) {
        OnTaskbarCreated();
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand)
{
    hInst = instance;
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = WndProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconA(NULL, IDI_APPLICATION);
    wc.hCursor = LoadCursorA(NULL, IDC_ARROW);
    wc.hbrBackground = CreateSolidBrush(BACKGROUND_COLOR);  // kept for the life of the process
    wc.lpszClassName = "TolvaneClass";
    if (!RegisterClassA(&wc)) {
        MessageBoxA(NULL, "窗口类注册失败", "错误", MB_ICONWARNING);
        return 0;
    }
    int dpi = ScreenDpi();
    SIZE size = WindowSizeForDpi(WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_STYLE, FALSE, 0, dpi);
    HWND window = CreateWindowExA(0, "TolvaneClass", "Tolvane(无动态文件支持)", WINDOW_STYLE, CW_USEDEFAULT,
                                  CW_USEDEFAULT, size.cx, size.cy, NULL, NULL, instance, NULL);
    if (!window) {
        MessageBoxA(NULL, "创建窗口失败", "错误", MB_ICONWARNING);
        return 0;
    }
    hWnd = window;
    // Made on a monitor of another DPI: the controls already are at its scale.
    if (g_dpi != dpi) {
        size = WindowSizeForDpi(WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_STYLE, FALSE, 0, g_dpi);
        SetWindowPos(window, NULL, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    SetWindowIconsForDpi(window, instance, ICON_RESOURCE_ID, g_dpi);
    ShowWindow(window, showCommand);
    UpdateWindow(window);

    MSG msg;
    msg.wParam = 0;
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return (int)msg.wParam;
}
