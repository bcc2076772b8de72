#include "kv/pch.h"
