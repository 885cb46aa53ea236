#ifndef TGRX_EXACT_FLOAT_GLSL
#define TGRX_EXACT_FLOAT_GLSL
// Float arithmetic that gives the CUDA kernels' results to the bit.
//
// Vulkan rounds additions, subtractions, products and conversions correctly,
// but lets a division be off by 2.5 ulp, rounds half either way in round(),
// and a device need not offer doubles at all. The costs, however, must come
// out exactly as the kernels compute them (IEEE single precision, one
// double-precision sum in the grouped score), or the best row of a GPU search
// would depend on the GPU. So this file divides floats exactly in integer
// arithmetic, rounds half away from zero by hand, and carries the one double
// expression through a small software double.
//
// Callers keep their float expressions `precise`, so no product and sum are
// fused into one differently rounded multiply-add.

const float kFloatMax = 3.40282347e+38;

float positiveInfinity()
{
    return uintBitsToFloat(0x7f800000u);
}

// Neither infinite nor NaN.
bool isFiniteFloat(float value)
{
    return (floatBitsToUint(value) & 0x7f800000u) != 0x7f800000u;
}

// The larger of two floats as the kernels take it (b only when a < b).
float maxFloat(float a, float b)
{
    return a < b ? b : a;
}

// roundf: halves round away from zero. The integer part of a float and the
// remainder are exact, so is the step to the next integer.
int roundHalfAwayToInt(float value)
{
    precise float whole = trunc(value);
    precise float rest = value - whole;
    if (abs(rest) >= 0.5)
        whole += sign(value);
    return int(whole);
}

// a / b rounded to nearest even, from a long division of the mantissas. A
// zero, subnormal, infinite or NaN operand, and a quotient outside the
// normal range, fall back to the GPU's division (none arises in the costs).
float exactDivide(float a, float b)
{
    uint bitsA = floatBitsToUint(a);
    uint bitsB = floatBitsToUint(b);
    uint exponentA = (bitsA >> 23) & 0xffu;
    uint exponentB = (bitsB >> 23) & 0xffu;
    if (exponentA == 0u || exponentA == 255u || exponentB == 0u || exponentB == 255u)
        return a / b;
    uint dividend = (bitsA & 0x7fffffu) | 0x800000u;
    uint divisor = (bitsB & 0x7fffffu) | 0x800000u;
    // quotient = floor(dividend / divisor * 2^25): 25 or 26 bits.
    uint quotient = 0u;
    for (int i = 0; i < 26; ++i)
    {
        quotient <<= 1;
        if (dividend >= divisor)
        {
            dividend -= divisor;
            quotient |= 1u;
        }
        dividend <<= 1;
    }
    int exponent = int(exponentA) - int(exponentB) + 127;
    bool sticky = dividend != 0u;
    uint mantissa;
    uint roundBit;
    if (quotient >= (1u << 25))
    {
        mantissa = quotient >> 2;
        roundBit = (quotient >> 1) & 1u;
        sticky = sticky || (quotient & 1u) != 0u;
    }
    else
    {
        mantissa = quotient >> 1;
        roundBit = quotient & 1u;
        exponent -= 1;
    }
    if (roundBit != 0u && (sticky || (mantissa & 1u) != 0u))
    {
        mantissa += 1u;
        if (mantissa == (1u << 24))
        {
            mantissa >>= 1;
            exponent += 1;
        }
    }
    if (exponent <= 0 || exponent >= 255)
        return a / b;
    return uintBitsToFloat(((bitsA ^ bitsB) & 0x80000000u) | (uint(exponent) << 23) | (mantissa & 0x7fffffu));
}

// ---------------------------------------------------------------------------
// A software double: mantissa * 2^exponent, the mantissa a 53-bit integer in
// [2^52, 2^53) held as two words (x low, y high), or 0 for zero. The
// exponent is not bounded: the values come from finite floats through a few
// products and sums and stay far inside a double's range, where every
// operation below rounds to nearest even exactly as IEEE doubles do.

struct SoftDoubleT
{
    uvec2 m_Mantissa;
    int m_Exponent;
    bool m_Negative;
};

uvec2 add64(uvec2 a, uvec2 b)
{
    uint carry;
    uint low = uaddCarry(a.x, b.x, carry);
    return uvec2(low, a.y + b.y + carry);
}

uvec2 subtract64(uvec2 a, uvec2 b)
{
    uint borrow;
    uint low = usubBorrow(a.x, b.x, borrow);
    return uvec2(low, a.y - b.y - borrow);
}

bool less64(uvec2 a, uvec2 b)
{
    return a.y < b.y || (a.y == b.y && a.x < b.x);
}

// 0 <= n < 64.
uvec2 shiftLeft64(uvec2 v, int n)
{
    if (n == 0)
        return v;
    if (n >= 32)
        return uvec2(0u, v.x << (n - 32));
    return uvec2(v.x << n, (v.y << n) | (v.x >> (32 - n)));
}

// 0 <= n < 64.
uvec2 shiftRight64(uvec2 v, int n)
{
    if (n == 0)
        return v;
    if (n >= 32)
        return uvec2(v.y >> (n - 32), 0u);
    return uvec2((v.x >> n) | (v.y << (32 - n)), v.y >> n);
}

// Any of the n lowest bits is set (0 <= n).
bool lowBitsSet(uvec2 v, int n)
{
    if (n <= 0)
        return false;
    if (n >= 64)
        return v.x != 0u || v.y != 0u;
    if (n >= 32)
        return v.x != 0u || (v.y & ((1u << (n - 32)) - 1u)) != 0u;
    return (v.x & ((1u << n) - 1u)) != 0u;
}

// Shifted right by n >= 0, the bits shifted out folded into bit 0.
uvec2 shiftRightSticky64(uvec2 v, int n)
{
    if (n <= 0)
        return v;
    if (n >= 64)
        return uvec2((v.x | v.y) != 0u ? 1u : 0u, 0u);
    uvec2 shifted = shiftRight64(v, n);
    if (lowBitsSet(v, n))
        shifted.x |= 1u;
    return shifted;
}

// Index of the highest set bit; -1 for 0.
int highestBit64(uvec2 v)
{
    return v.y != 0u ? 32 + findMSB(v.y) : findMSB(v.x);
}

bool softIsZero(SoftDoubleT v)
{
    return v.m_Mantissa.x == 0u && v.m_Mantissa.y == 0u;
}

SoftDoubleT softZero(bool negative)
{
    return SoftDoubleT(uvec2(0u, 0u), 0, negative);
}

// A 53-bit mantissa with the round bit and the sticky bit below it, rounded
// to nearest even.
SoftDoubleT softRound(uvec2 mantissa, bool roundBit, bool sticky, int exponent, bool negative)
{
    if (roundBit && (sticky || (mantissa.x & 1u) != 0u))
    {
        mantissa = add64(mantissa, uvec2(1u, 0u));
        if (mantissa.y == (1u << 21))
        {
            mantissa = shiftRight64(mantissa, 1);
            exponent += 1;
        }
    }
    return SoftDoubleT(mantissa, exponent, negative);
}

// Exact, as a float widened to double is. value must be finite.
SoftDoubleT softFromFloat(float value)
{
    uint bits = floatBitsToUint(value);
    bool negative = (bits >> 31) != 0u;
    int exponent = int((bits >> 23) & 0xffu);
    uint mantissa = bits & 0x7fffffu;
    if (exponent == 0)
    {
        if (mantissa == 0u)
            return softZero(negative);
        exponent = 1;
    }
    else
    {
        mantissa |= 0x800000u;
    }
    // value = mantissa * 2^(exponent - 150); the leading bit moves to bit 52.
    int shift = 52 - findMSB(mantissa);
    return SoftDoubleT(shiftLeft64(uvec2(mantissa, 0u), shift), exponent - 150 - shift, negative);
}

SoftDoubleT softMultiply(SoftDoubleT a, SoftDoubleT b)
{
    bool negative = a.m_Negative != b.m_Negative;
    if (softIsZero(a) || softIsZero(b))
        return softZero(negative);
    // The 106-bit product in four words r0 (lowest) .. r3.
    uint hi00, lo00, hi01, lo01, hi10, lo10, hi11, lo11;
    umulExtended(a.m_Mantissa.x, b.m_Mantissa.x, hi00, lo00);
    umulExtended(a.m_Mantissa.x, b.m_Mantissa.y, hi01, lo01);
    umulExtended(a.m_Mantissa.y, b.m_Mantissa.x, hi10, lo10);
    umulExtended(a.m_Mantissa.y, b.m_Mantissa.y, hi11, lo11);
    uint c1, c2, c3;
    uint r0 = lo00;
    uint r1 = uaddCarry(hi00, lo01, c1);
    r1 = uaddCarry(r1, lo10, c2);
    uint carryToR2 = c1 + c2;
    uint r2 = uaddCarry(hi01, hi10, c1);
    r2 = uaddCarry(r2, lo11, c2);
    r2 = uaddCarry(r2, carryToR2, c3);
    uint r3 = hi11 + c1 + c2 + c3;
    // The product lies in [2^104, 2^106): keep its 53 leading bits.
    int shift = (r3 >> 9) != 0u ? 53 : 52;
    int below = shift - 32; // bits of r1 shifted out
    int above = 32 - below;
    uvec2 kept = uvec2((r1 >> below) | (r2 << above), (r2 >> below) | (r3 << above));
    bool roundBit = ((r1 >> (below - 1)) & 1u) != 0u;
    bool sticky = r0 != 0u || (r1 & ((1u << (below - 1)) - 1u)) != 0u;
    return softRound(kept, roundBit, sticky, a.m_Exponent + b.m_Exponent + shift, negative);
}

SoftDoubleT softAdd(SoftDoubleT a, SoftDoubleT b)
{
    if (softIsZero(b))
        return softIsZero(a) ? softZero(a.m_Negative && b.m_Negative) : a;
    if (softIsZero(a))
        return b;
    if (b.m_Exponent > a.m_Exponent || (b.m_Exponent == a.m_Exponent && less64(a.m_Mantissa, b.m_Mantissa)))
    {
        SoftDoubleT larger = b;
        b = a;
        a = larger;
    }
    // Three guard bits below the mantissas (round, and two that carry the
    // sticky bit) decide the rounding as IEEE adders do.
    uvec2 larger = shiftLeft64(a.m_Mantissa, 3);
    uvec2 smaller = shiftRightSticky64(shiftLeft64(b.m_Mantissa, 3), a.m_Exponent - b.m_Exponent);
    int exponent = a.m_Exponent;
    uvec2 sum;
    if (a.m_Negative == b.m_Negative)
    {
        sum = add64(larger, smaller);
        if ((sum.y >> 24) != 0u) // a carry into bit 56
        {
            sum = shiftRightSticky64(sum, 1);
            exponent += 1;
        }
    }
    else
    {
        sum = subtract64(larger, smaller);
        if (sum.x == 0u && sum.y == 0u)
            return softZero(false);
        int up = 55 - highestBit64(sum);
        sum = shiftLeft64(sum, up);
        exponent -= up;
    }
    uint guard = sum.x & 7u;
    return softRound(shiftRight64(sum, 3), (guard & 4u) != 0u, (guard & 3u) != 0u, exponent, a.m_Negative);
}

// Narrowed to float, rounded to nearest even, subnormals and overflow to
// infinity included.
float softToFloat(SoftDoubleT v)
{
    uint signBit = v.m_Negative ? 0x80000000u : 0u;
    if (softIsZero(v))
        return uintBitsToFloat(signBit);
    // The exponent field when the leading bit becomes the float's hidden bit.
    int field = v.m_Exponent + 52 + 127;
    int shift = 29;
    if (field < 1)
    {
        shift += 1 - field;
        field = 0;
    }
    if (shift >= 54)
        return uintBitsToFloat(signBit);
    if (field >= 255)
        return uintBitsToFloat(signBit | 0x7f800000u);
    uint mantissa = shiftRight64(v.m_Mantissa, shift).x;
    bool roundBit = (shiftRight64(v.m_Mantissa, shift - 1).x & 1u) != 0u;
    if (roundBit && (lowBitsSet(v.m_Mantissa, shift - 1) || (mantissa & 1u) != 0u))
        mantissa += 1u;
    // A carry out of the mantissa raises the exponent field by one.
    uint bits = (field > 0 ? uint(field - 1) << 23 : 0u) + mantissa;
    return uintBitsToFloat(signBit | min(bits, 0x7f800000u));
}

#endif // TGRX_EXACT_FLOAT_GLSL
