// The configuration report: one CDisplaySetup as the text the user reads in the log pane.
#pragma once

#include "engine/DisplaySetup.h"
#include "engine/RecordArray.h"

// Replaces the log's text with the report. False when the setup holds no valid section (the log
// is then empty) or the log cannot grow (it keeps the text written so far). Setups parsed from
// damaged snapshots are read within every field and array: texts end at their field, at most
// 64 display entries, cells and GPU handles are shown.
bool ReportConfiguration(const CDisplaySetup& setup, CTextBuffer& log);
