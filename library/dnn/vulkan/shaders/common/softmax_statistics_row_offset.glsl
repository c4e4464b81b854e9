#if $INNER_SIZE_EQ_ONE$
        const uint offset = gid * p.target_size + p.align_adj_offset;
#else
        const uint offset = (gid / p.inner_size) * p.inner_size * p.target_size +
                            gid % p.inner_size + p.align_adj_offset;
#endif