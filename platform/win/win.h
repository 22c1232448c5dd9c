// The Windows-services core: types, code page, formatting, numbers, time and files.
#pragma once

#include "platform/win/WinTypes.h"
#include "platform/win/CodePage.h"
#include "platform/win/Format.h"
#include "platform/win/Numbers.h"
#include "platform/win/SysTime.h"
#include "platform/win/Files.h"
