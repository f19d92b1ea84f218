#include "pbxlink/tester.h"
