#include "PluginBase/qirImageOpsResample.h"
