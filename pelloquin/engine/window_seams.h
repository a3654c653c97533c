// What the image engine needs of the window, and nothing more: reading the
// option boxes and number fields, the progress bar, information boxes, one
// Yes/No question and the workers' progress notification. The program implements these on its
// controls (pelloquin/ui); builds without a window link seams_headless.cpp,
// which records the calls and serves field values for tests.
#pragma once

// 1 when the check box is ticked (IsDlgButtonChecked == BST_CHECKED).
int IsOptionChecked(int id);
// GetDlgItemInt as an unsigned number without a success flag: 0 when the text
// does not translate.
unsigned ReadNumberField(int id);
// SetDlgItemInt as an unsigned number.
void WriteNumberField(int id, unsigned value);
// Modal box owned by the main window, caption "提示", information icon, OK.
void ShowInfoBox(const char* text);
// Modal question owned by the main window, caption "提示", warning icon, Yes
// and No with No the default button. 1 when the answer is Yes.
int AskYesNo(const char* text);
// The bar's range 0 .. total. The window uses PBM_SETRANGE while the total
// fits its 16-bit fields (up to 65535) and PBM_SETRANGE32 above that.
void SetProgressRange(int total);
void SetProgressPos(int pos);
// Posted by a worker thread (WM_USER+1, wParam 0, lParam 0 to the main window);
// the window thread answers with UpdateProgress.
void PostProgressNotification(void);
