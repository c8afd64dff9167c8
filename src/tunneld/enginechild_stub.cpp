// Temporary: stands in for enginechild.cpp and enginechild_main.cpp until they are merged (removed then).
#include "tunneld/seams.h"

namespace tessel::tunneld {

std::unique_ptr<Dataplane> makeEngineDataplane(const std::string &) { return nullptr; }

int runEngineChild(int) { return 1; }

} // namespace tessel::tunneld
