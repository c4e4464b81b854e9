#version 450
$EXTENSION$
$STATISTICS_LAYOUT$
shared $FLOAT$ wbuf[$WORK_GROUP_SIZE$];
shared float dbuf[$WORK_GROUP_SIZE$];
void main() {
    const uint tid = gl_LocalInvocationID.x;
    for (uint gid = gl_WorkGroupID.x; gid < p.total_output; gid += gl_NumWorkGroups.x) {
$STATISTICS_ROW_OFFSET$
        $FLOAT$ m = $NEG_MAX$;
        float d = 0.0;
        for (uint j = tid; j < p.target_size; j += $WORK_GROUP_SIZE$) {
            const $FLOAT$ v = src.data[offset + j * p.inner_size];
            const $FLOAT$ previous = m;
            m = max(m, v);
            d = d * exp(float(previous) - float(m)) + exp(float(v) - float(m));
        }
        barrier();
        wbuf[tid] = m;
        dbuf[tid] = d;
        uint len = $WORK_GROUP_SIZE$;
        while (len > 1) {
            const uint h = (len + 1) / 2;
            barrier();
            if (tid + h < len) {
                const $FLOAT$ merged = max(wbuf[tid], wbuf[tid + h]);
                dbuf[tid] = dbuf[tid] * exp(float(wbuf[tid]) - float(merged)) +
                            dbuf[tid + h] * exp(float(wbuf[tid + h]) - float(merged));
                wbuf[tid] = merged;
            }
            barrier();
            len = h;
        }
        dst.data[2 * gid] = wbuf[0];
        // A row of only -inf has no sum: 0 marks it for the body.
        dst.data[2 * gid + 1] = dbuf[0] == 0.0 ? $FLOAT$(0.0) : $FLOAT$(1.0 / max(dbuf[0], float($POS_MIN$)));
    }
}
