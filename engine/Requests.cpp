/*
 * Turns the ApplyOptions bits of a request into the driver's display-path and Mosaic grid flag
 * values, and names each option bit for printing.
 */
#include "engine/Requests.h"

const char* const kApplyOptionNames[kApplyOptionNameCount] = {
    "Force OS mode enum",    "Allow driver reload",    "Save to persistence",  "Max performance",
    "Allow invalid config",  "Current GPU topology",   "Force no driver reload", "Complete new config",
    "Simple Triangulation",  "No Scaling",             "Immediate data refresh", "undefined",
};

uint32_t PathFlagsFromOptions(ApplyOptions options)
{
    // Every other option bit is ignored here, so options 0x2 and options 0x7 both give 0x4.
    return (options & kOptAllowDriverReload) ? kPathFlagDriverReloadAllowed : 0;
}

uint32_t FinalPathFlagsFromOptions(ApplyOptions options)
{
    // Options 0x5 give 0x8 | 0x2 = 0xA; kOptAllowDriverReload is left to PathFlagsFromOptions.
    uint32_t f = 0;
    if (options & kOptForceOsModeEnum)
        f |= kPathFlagForceModeEnumeration;
    if (options & kOptSaveToPersistence)
        f |= kPathFlagSaveToPersistence;
    return f;
}

uint32_t GridFlagsFromOptions(ApplyOptions options)
{
    // Options 0x18 give 0x4 | 0x8 = 0xC.
    uint32_t f = 0;
    if (options & kOptMaxPerformance)
        f |= kGridFlagMaximizePerformance;
    if (options & kOptAllowInvalidConfig)
        f |= kGridFlagAllowInvalid;
    if (options & kOptCurrentGpuTopology)
        f |= kGridFlagCurrentGpuTopology;
    if (options & kOptForceNoDriverReload)
        f |= kGridFlagNoDriverReload;
    return f;
}
