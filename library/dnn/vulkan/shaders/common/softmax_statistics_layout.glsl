layout(push_constant) uniform parameter {
    uint total_output; uint target_size; uint inner_size; uint align_adj_offset;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $WORK_GROUP_SIZE$) in;