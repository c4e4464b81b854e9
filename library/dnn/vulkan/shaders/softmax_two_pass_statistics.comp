#version 450
$EXTENSION$
$STATISTICS_LAYOUT$
shared $FLOAT$ wbuf[$WORK_GROUP_SIZE$];
$FLOAT$ reduce_tree(uint tid, $FLOAT$ value, bool sum) {
    barrier();
    wbuf[tid] = value;
    uint len = $WORK_GROUP_SIZE$;
    while (len > 1) {
        const uint h = (len + 1) / 2;
        barrier();
        if (tid + h < len) wbuf[tid] = sum ? wbuf[tid] + wbuf[tid + h] : max(wbuf[tid], wbuf[tid + h]);
        barrier();
        len = h;
    }
    return wbuf[0];
}
void main() {
    const uint tid = gl_LocalInvocationID.x;
    for (uint gid = gl_WorkGroupID.x; gid < p.total_output; gid += gl_NumWorkGroups.x) {
$STATISTICS_ROW_OFFSET$
        $FLOAT$ b = $NEG_MAX$;
        for (uint j = tid; j < p.target_size; j += $WORK_GROUP_SIZE$)
            b = max(b, src.data[offset + j * p.inner_size]);
        const $FLOAT$ top = reduce_tree(tid, b, false);
        $FLOAT$ r = $FLOAT$(0.0);
        for (uint j = tid; j < p.target_size; j += $WORK_GROUP_SIZE$)
            r += exp(src.data[offset + j * p.inner_size] - top);
        const $FLOAT$ total = reduce_tree(tid, r, true);
        if (tid == 0) {
            dst.data[2 * gid] = top;
            dst.data[2 * gid + 1] = total == $FLOAT$(0.0) ? total : $FLOAT$(1.0) / max(total, $POS_MIN$);
        }
    }
}
