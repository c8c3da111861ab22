#include "PluginBase/qirImageOpsFilter.h"
