// The Alembic stand-in in one include: the facade, the geometry schemas and the factory.
#pragma once

#include "platform/alembic/abc.h"
#include "platform/alembic/abc_geom.h"
#include "platform/alembic/factory.h"
