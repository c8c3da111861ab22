#include "PluginBase/qirImageOpsMorphology.h"
