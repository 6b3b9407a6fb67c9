#pragma once

// Numbers of the resources and controls, shared by the resource script and the code.
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_CONVERTER_DIALOG 102
#define IDR_MAINFRAME 128
#define IDB_BACKGROUND 129

#define IDC_SOURCE_BOX 1001
#define IDC_OPEN_BUTTON 1002
#define IDC_OUTPUT_BOX 1003
#define IDC_SAVE_BUTTON 1004
#define IDC_RESULT_LIST 1005
#define IDC_PROGRESS_TEXT 1006
#define IDC_PROGRESS_BAR 1007

// The About entry of the system menu.
#define IDM_ABOUTBOX 0x0010

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
