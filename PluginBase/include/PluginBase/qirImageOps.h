#pragma once

// The per-pixel kernel image operations of Qir::ImageOps.

#include "PluginBase/qirImageOpsArithmetic.h"
#include "PluginBase/qirImageOpsBlend.h"
#include "PluginBase/qirImageOpsCopy.h"
#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirImageOpsReduce.h"
#include "PluginBase/qirImageOpsThreshold.h"
