#pragma once

#include "integrations/mysa/BigUInt.h"

// The SRP-6a group of the identity provider's password sign-in: the 3072-bit
// MODP prime of RFC 3526 with the generator 2, and the multiplier
// k = H(pad(N) || pad(g)) (the SRP pad rule, not RFC 5054's padding of g to
// the length of N). Made once on first use, read-only after.
const BigUInt &srpN();
const BigUInt &srpG();
const BigUInt &srpK();

// The numbers one SRP computation works in.
struct SrpGroup
{
    BigUInt N; // the prime modulus
    BigUInt g; // the generator
    BigUInt k; // the multiplier H(pad(N) || pad(g))
};
// N, g and k above, the identity provider's group.
const SrpGroup &srpGroup();
