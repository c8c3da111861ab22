#pragma once
// Marks the classes and functions that libTessimVR1_0 exports to the plug-ins.
#define QN_TESSIMVR_EXPORT __attribute__((visibility("default")))
