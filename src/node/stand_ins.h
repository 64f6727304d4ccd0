#ifndef VORLENT_NODE_STAND_INS_H
#define VORLENT_NODE_STAND_INS_H

// Empty stand-ins for the components the node context owns before they exist in this
// tree; each goes when its real class arrives. Those the context deletes through a base
// pointer have a virtual destructor. The real ones are included here for the code that
// still reaches them through this header.

#include <interfaces/mining.h>
#include <interfaces/wallet.h>

#endif // VORLENT_NODE_STAND_INS_H
