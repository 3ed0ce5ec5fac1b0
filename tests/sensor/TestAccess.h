// Reaches the model's private parts that the tests need to drive directly.
#pragma once

#include "SensorReader2.h"

struct SensorReader2TestAccess {
    static bool openDevice(SensorReader2 &m, SerialStream &s) { return m.openDevice(s); }
    static boost::try_mutex &lock(SensorReader2 &m) { return m.valuesLock; }
    // What the destructor does (stop, cancel the pending read, join), on a model that
    // stays, so that its values can still be read.
    static void stopReader(SensorReader2 &m) { m.stopReader(); }
};
