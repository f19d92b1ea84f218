#include "pbxlink/recorder.h"
