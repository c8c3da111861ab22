#include "PluginBase/qirImageOpsSpherical.h"
