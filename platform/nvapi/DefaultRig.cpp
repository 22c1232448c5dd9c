// The built-in default rig: one GPU, four 1920 x 1080 displays in a 2 x 2 grid with overlaps.
#include "platform/nvapi/Simulator.h"

namespace nvsim {

// Returns the rig that LoadForSession runs in memory when the state folder is refused, and that
// CreateStateFile writes as a new state file (or runs in memory when it cannot be written); it
// goes through ParseRig like any rig file, so it has to stay a valid rig.
const char* DefaultRigText()
{
    // The raw-string delimiter lets the JSON keep its quotes and escapes as written: the gdiName
    // decodes to \\.\DISPLAY1, the form SetPaths builds for new paths. The source mode 3640 x 2060
    // is 2 × 1920 − 200 by 2 × 1080 − 100, the grid less one overlap each way.
    return R"rig({
  "format": "nvapi-sim-rig 1",
  "driver": { "version": 41131, "branch": "r411_24" },
  "gpus": [
    {
      "name": "SimGPU W6000",
      "boardSerial": "3F2A00C0FFEE00000000000000000001",
      "pci": { "deviceId": "0x1E30", "subSystemId": "0x129E0001", "revisionId": "0xA1", "extDeviceId": "0x1E30" },
      "bus": { "type": 3, "id": 101, "slotId": 0 },
      "adapterLuid": { "low": "0xC351", "high": 0 },
      "frameBufferKB": 25165824,
      "vbios": { "version": "90.02.28.00.05", "revision": "0x90022800", "oemRevision": 5 },
      "workstationFeatures": { "configured": "0x1", "consistent": "0x1" }
    }
  ],
  "displays": [
    { "id": "0x1001", "gpu": 0, "outputId": "0x1", "edidName": "SIM-DP24" },
    { "id": "0x1002", "gpu": 0, "outputId": "0x2", "edidName": "SIM-DP24" },
    { "id": "0x1003", "gpu": 0, "outputId": "0x4", "edidName": "SIM-DP24" },
    { "id": "0x1004", "gpu": 0, "outputId": "0x8", "edidName": "SIM-DP24" }
  ],
  "grids": [
    {
      "rows": 2, "columns": 2,
      "displaySettings": { "width": 1920, "height": 1080, "bpp": 32, "freq": 60 },
      "entries": [
        { "display": "0x1001" },
        { "display": "0x1002", "overlapX": 200 },
        { "display": "0x1003", "overlapY": 100 },
        { "display": "0x1004", "overlapX": 200, "overlapY": 100 }
      ]
    }
  ],
  "paths": [
    {
      "gdiName": "\\\\.\\DISPLAY1",
      "monitor": "0x00010001",
      "sourceMode": { "width": 3640, "height": 2060, "colorDepth": 32, "x": 0, "y": 0, "primary": true },
      "targets": [ { "display": "0x1001", "details": { "rotation": 0, "refreshRate1K": 60000 } } ]
    }
  ]
}
)rig";
}

}  // namespace nvsim
