#include "textrix/src/index/segment_writer.hpp"
