"""An independent pure-Python model of the simulator's generator and draws.

Tests predict exact results with it, so that the order in which the
simulator consumes its generator is pinned down, not only its repeatability.
"""


class MT19937:
    """The 32-bit Mersenne Twister, seeded with the standard single-value routine."""

    def __init__(self, seed):
        mt = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            mt.append((1812433253 * (mt[-1] ^ (mt[-1] >> 30)) + i) & 0xFFFFFFFF)
        self.mt = mt
        self.index = 624

    def _twist(self):
        mt = self.mt
        for i in range(624):
            y = (mt[i] & 0x80000000) | (mt[(i + 1) % 624] & 0x7FFFFFFF)
            mt[i] = mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
        self.index = 0

    def next(self):
        if self.index >= 624:
            self._twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)

    def outputs(self):
        """The remaining outputs, as an endless iterator."""
        while True:
            yield self.next()


def uniform_int(gen, a, b):
    """Integer on [a, b] by low-bit mask rejection."""
    span = (b - a + 1) & 0xFFFFFFFF
    if span == 1:
        return a
    if span == 0:
        out = gen.next()
        return out - (1 << 32) if out >= (1 << 31) else out
    mask = (1 << (span - 1).bit_length()) - 1
    while True:
        e = gen.next() & mask
        if e < span:
            return a + e


def canonical(gen):
    """Double in [0, 1] from two outputs, the first one the low word."""
    lo = gen.next()
    hi = gen.next()
    # int -> float rounds once, to nearest even, like the double sum hi*2^32 + lo.
    return float(hi * 2**32 + lo) * 2.0**-64


def uniform_real(gen, a, b):
    return (b - a) * canonical(gen) + a
