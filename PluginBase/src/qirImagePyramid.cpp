#include "PluginBase/qirImagePyramid.h"
