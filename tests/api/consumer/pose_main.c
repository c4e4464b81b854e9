/* A program of another project that links the installed libnodra_pose_estimate
   (pkg-config nodra_pose_estimate): it makes an estimator on a network, checks two
   statuses and prints the record sizes. Plain C over the public headers. */
#include <stdio.h>

#include <nodra/nodra.h>
#include <nodra/nodra_pose_estimate.h>

int main(void) {
    NODRANetwork* net = NULL;
    NODRAPoseEstimator* estimator = NULL;
    unsigned count = 0;
    int made, refused, counted;

    if (nodraCreate(&net, -1, 1) != NODRA_STATUS_SUCCESS) return 1;
    made = nodraCreatePoseEstimator(&estimator, net, NODRA_POSE_FACE);
    counted = nodraPoseEstimatorGetObjectCount(estimator, &count);
    nodraDestroyPoseEstimator(estimator);
    refused = nodraCreatePoseEstimator(&estimator, net, 2);
    nodraDestroy(net);
    if (made != NODRA_STATUS_SUCCESS || counted != NODRA_STATUS_INVALID_STATE ||
        refused != NODRA_STATUS_INVALID_ARGUMENT || estimator != NULL) {
        fprintf(stderr, "pose consumer: %d %d %d\n", made, counted, refused);
        return 1;
    }
    printf("pose consumer: records of %u, %u and %u bytes\n",
           (unsigned)sizeof(PoseEstimatorKeypoint), (unsigned)sizeof(PoseEstimatorObjectPose),
           (unsigned)sizeof(PoseEstimatorObjectFace));
    return 0;
}
