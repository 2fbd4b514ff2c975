// Everything a filter module needs: interfaces, records, identifiers and the base classes.
#pragma once

#include <dshow/strmif.h>

#include "amfilter.h"
#include "dllsetup.h"
#include "dynpin.h"
#include "filterreg.h"
#include "mtype.h"
#include "outputq.h"
#include "cprop.h"
#include "pullpin.h"
#include "seeking.h"
#include "transfrm.h"
#include "wxutil.h"
