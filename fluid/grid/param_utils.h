// Parameter-block utilities of the grid's code: a parameter found by internal name over every
// block of an object, the copy of a float parameter with its animation, the removal of every
// animation key below an animatable, and lengths in the display units. A name in no block is
// silent: -1 and false, no message.
#pragma once

#include "platform/host/mstr.h"
#include "platform/host/paramblock.h"

class Animatable;

// The parameter blocks of an object are its references that are blocks, in reference order.
int objectParamBlockCount(ReferenceMaker* object);
// Block i of the object, or null.
IParamBlock2* objectParamBlock(ReferenceMaker* object, int i);

// The id of the name in the first block of the object that holds it (null blocks skipped) and
// that block; -1 and a null block when none does.
ParamID findParamInObjectBlocks(ReferenceMaker* object, const MCHAR* wideName,
                                IParamBlock2*& outBlock);
bool findParamByName(const MCHAR* wideName, ReferenceMaker* object, IParamBlock2*& outBlock,
                     ParamID& outId);

// The target entry becomes a copy of the source's animation when the source entry has keys,
// else the source's value at time 0.
void copyFloatParam(IParamBlock2* target, IParamBlock2* source, ParamID targetId, ParamID sourceId,
                    int targetTab, int sourceTab);

// Deletes every key of every leaf (an animatable without sub-animatables) below a; null is
// ignored.
void clearAnimationRecursive(Animatable* a);

// The host's text of a length in the current display units.
MSTR formatUniverseValue(float value);
