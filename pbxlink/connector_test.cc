#include "pbxlink/connector.h"
