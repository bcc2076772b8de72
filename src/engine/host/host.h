// The engine's adapters to host objects, one concern per header. Only this folder of the engine
// reads Python; what it hands on is the engine's native form, run without the GIL.
//
//   lowering.h     circuit-model circuits and gates lowered once into the engine's Circuit and Op,
//                  with the refusals every road that runs a circuit shares; the parameter keys
//                  each gate kind takes its angles from
#pragma once

#include "engine/host/lowering.h"
