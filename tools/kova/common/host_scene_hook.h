// The stand-in host's scene loader, offered by the group that reads host scene files to the
// groups that only use the host's core (one group never includes another's folder).
#pragma once

#include <string>

namespace kovatool {

// Builds the scene file at path into the host's core (its views included); false with a message.
using HostSceneLoader = bool (*)(const std::string& path, std::string& error);

void setHostSceneLoader(HostSceneLoader loader);
// Null when no group of this build reads host scenes.
HostSceneLoader hostSceneLoader();

} // namespace kovatool
