// The help menu of Pelloquin's window and the two information boxes it opens.
#include "main_window.h"

static const char kUsageText[] =
    "Pelloquin使用说明：\n"
    "\n"
    "1. 选择输入文件夹：包含需要处理的图像文件\n"
    "2. 选择输出文件夹：处理后的图像将保存到该文件夹\n"
    "3. 功能选择：\n"
    "   - 缩放：可以调整图像尺寸\n"
    "   - 压缩：可以调整图像压缩参数\n"
    "4. 缩放设置：\n"
    "   - 固定宽度：设置图像宽度，高度按比例缩放\n"
    "   - 固定高度：设置图像高度，宽度按比例缩放\n"
    "   - 缩放比例：按百分比缩放图像（未设置宽高时生效）\n"
    "5. 压缩设置：\n"
    "   - JPEG质量：1-100，数值越高质量越好\n"
    "   - PNG压缩：0-9，数值越高压缩率越大\n"
    "   - TIFF压缩：0=不压缩，1=LZW，2=G3，3=G4\n"
    "6. 点击\"开始处理\"按钮开始批量处理图像\n"
    "\n"
    "支持的图像格式：JPG、PNG、BMP、GIF、TIFF";

static const char kAboutText[] =
    "Pelloquin v1.0\n"
    "\n"
    "一款用于批量处理图像的工具，支持图像缩放和压缩功能。\n"
    "支持格式：JPG、PNG、BMP、GIF、TIFF\n"
    "\n"
    "Copyright (C) 2026 Pelloquin 开发者，保留所有权利。";

void CreateMenus(HWND hwnd)
{
    // Once attached, the menus belong to the window and go with it.
    HMENU bar = CreateMenu();
    HMENU help = CreatePopupMenu();
    AppendMenuA(help, MF_STRING, IDM_USAGE_HELP, "使用说明");
    AppendMenuA(help, MF_STRING, IDM_ABOUT, "关于软件");
    AppendMenuA(bar, MF_POPUP, (UINT_PTR)help, "帮助(&H)");
    SetMenu(hwnd, bar);
}

void ShowUsageHelp(HWND owner)
{
    MessageBoxA(owner, kUsageText, "使用帮助", MB_OK | MB_ICONINFORMATION);
}

void ShowAboutDialog(HWND owner)
{
    MessageBoxA(owner, kAboutText, "关于软件", MB_OK | MB_ICONINFORMATION);
}
