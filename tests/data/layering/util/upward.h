// A foundation header that reaches up into the graph: the layering check must refuse it.
#pragma once
#include "core/graph/blob.h"
