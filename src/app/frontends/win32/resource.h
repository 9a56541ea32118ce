// Identifiers of the dialog's resources, shared by the resource script and
// the code.
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_TORVANE_DIALOG 102
#define IDD_CHOOSE_CAMERA 103
#define IDR_MAINFRAME 128
#define IDC_UPDATE 1000
#define IDC_STATUS 1001
#define IDC_PROGRESS 1002
#define IDC_CAMERA_LIST 1010

// The about item of the system menu; system commands of our own keep the
// low four bits clear.
#define IDM_ABOUTBOX 0x0010
