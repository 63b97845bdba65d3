// A parameter block's own data, for an owner that keeps its block inside a chunk of its own
// save: per stored parameter in declaration order a chunk (id = the parameter's id) holding its
// type, its entries and their keys. Node entries and transient parameters are not saved.
#pragma once

#include "platform/host/paramblock.h"

class ISave;
class ILoad;

// The saved scene's format version. Version 1 stored colours, colours with alpha and file
// names as 21, 22 and 23 (tables + 2048); version 2 stores the codes of ParamType2.
constexpr uint32_t kSceneFileVersion = 2;
// A parameter type code as stored in a file of that version, as the current code; -1 for a
// code the version does not know.
int savedTypeCode(int32_t code, uint32_t version);

IOResult saveBlockData(IParamBlock2& block, ISave* isave);
// Reads the chunks of the open level into the block: parameters the block does not declare or
// that were saved as another type are skipped, numbers are clamped to the parameter's range
// (a non-finite float keeps the default); a truncated or malformed chunk answers IO_ERROR.
IOResult loadBlockData(IParamBlock2& block, ILoad* iload);
