// Test switches of the Field3D importer stand-in. The entries read them when called, so a test
// sets them before the binding or the import it means:
//   KOVA_F3D_FAIL_INITIALIZE=1   Initialize answers 1;
//   KOVA_F3D_IMPORT_RESULT=N     ImportFrameF3D answers N without reading the file.
// A variant built with KOVA_F3D_OMIT_ENTRY=NAME (NAME one of Initialize, ImportFrameF3D,
// GetAvailableChannels) leaves that entry out of the library, so it stays unbound.
#pragma once

namespace field3dTesting {
constexpr const char* kFailInitialize = "KOVA_F3D_FAIL_INITIALIZE";
constexpr const char* kImportResult = "KOVA_F3D_IMPORT_RESULT";
} // namespace field3dTesting
