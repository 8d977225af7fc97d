"""Reading Annex B byte streams in the program tests."""


def nal_units(data):
    """Yields (start_code_length, nal_unit_type, payload) for every NAL unit."""
    i = 0
    starts = []
    n = len(data)
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            long_code = i > 0 and data[i - 1] == 0
            starts.append((i + 3, 4 if long_code else 3))
            i += 3
        else:
            i += 1
    for k, (begin, code_len) in enumerate(starts):
        end = starts[k + 1][0] - starts[k + 1][1] if k + 1 < len(starts) else n
        payload = data[begin:end]
        yield code_len, (payload[0] >> 1) & 0x3F, payload
