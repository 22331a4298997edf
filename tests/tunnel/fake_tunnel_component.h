// The tunnel component of the tunnel service's fault tests: the screens' ScriptedTunnel (every
// call recorded, each step held or failed, any stage code reported), playing no stage on its own
// and answering a stage query with nothing until told.
#pragma once

#include "../screens/screens_support.h"

namespace merlon::test {

class FakeTunnelComponent : public ScriptedTunnel {
public:
    FakeTunnelComponent()
    {
        playsStages = false;
        stageAnswer.reset();
    }
};

} // namespace merlon::test
