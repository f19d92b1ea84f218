#include "pbxlink/ami_client.h"
