// The outside import classes the host process carries: QoiTunesImporter and
// QoiTunesImportHelper, with their class-level operations.
#pragma once

namespace hostapp {

// Registers both classes and their operations.  Called by
// registerHostClasses().
void registerImportClasses();

}  // namespace hostapp
