// The About box: template 100 with the program's icon, name and version.
#pragma once

#include "platform/afx/afxwin.h"
#include "res/resource.h"

class CAboutDlg : public CDialog
{
public:
    CAboutDlg();
    enum
    {
        IDD = IDD_ABOUTBOX
    };

protected:
    DECLARE_MESSAGE_MAP()
};
