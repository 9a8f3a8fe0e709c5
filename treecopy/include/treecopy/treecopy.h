// Everything a user of the tree copier needs.
#pragma once

#include "treecopy/copy.h"
#include "treecopy/error.h"
#include "treecopy/file_status.h"
#include "treecopy/options.h"
#include "treecopy/path.h"
#include "treecopy/permission_control.h"
#include "treecopy/progress.h"
#include "treecopy/remove.h"
#include "treecopy/stat_times.h"
