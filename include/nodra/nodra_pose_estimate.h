/* The C interface of libnodra_pose_estimate: one pose, one face with 68 landmarks,
   or the poses of several people, found in a host image through a network opened
   with libnodra (nodra/nodra.h).

   An estimator drives a network that the host opened and keeps owning: destroy the
   estimator first. Handles are checked against the set of live estimators, and the
   network against libnodra's set of live networks, without either being read: NULL,
   a destroyed estimator, any other pointer, or an estimator whose network was
   destroyed gives NODRA_STATUS_INVALID_ARGUMENT. The estimator's own refusals are
   returned as statuses only: compute and the getters empty the network's error
   detail on entry, and it stays empty after them, while a failing libnodra function
   called inside keeps its own detail. Calls on one estimator (and on the network it
   drives) come from one thread at a time; estimators on separate networks are
   independent. */
#ifndef NODRA_POSE_ESTIMATE_H
#define NODRA_POSE_ESTIMATE_H

#include <stdint.h>

#include "nodra/nodra.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NODRAPoseEstimator NODRAPoseEstimator;

/* Algorithm codes of nodraCreatePoseEstimator. */
#define NODRA_POSE_SINGLE 0u              /* one pose: the maximum of each of 19 output planes */
#define NODRA_POSE_FACE 1u                /* one face: the maximum of each of 68 output planes */
#define NODRA_POSE_MULTI_SCALES 10u       /* several people, four scales of the image */
#define NODRA_POSE_MULTI_NETWORK_SIZE 11u /* several people, the network's input size */
#define NODRA_POSE_MULTI_IMAGE_SIZE 12u   /* several people, the image size rounded up to 8 */

/* The result record version that the getters fill. */
#define NODRA_POSE_OBJECT_VERSION 1u

/* Keypoints and landmarks of a pose (19) and of a face (68). */
#define NODRA_POSE_KEYPOINT_COUNT 19
#define NODRA_FACE_LANDMARK_COUNT 68

/* The multi-person algorithms keep at most this many peaks of each body part, the
   strongest (equal scores in scan order): a low threshold on a flat heat plane
   would otherwise make every pixel a peak and the limb search quadratic in them. */
#define NODRA_POSE_PEAK_LIMIT 1000

/* One keypoint (20 bytes). */
typedef struct _PoseEstimatorKeypoint {
    float x;         /* fraction of the analysed width, 0 at the left edge */
    float y;         /* fraction of the analysed height, 0 at the top edge */
    float z;         /* always 0 */
    float score;     /* confidence; 0 (with x and y 0) when not found */
    int32_t derived; /* 1 for a keypoint computed from others, else 0 */
} PoseEstimatorKeypoint;

/* One pose (404 bytes). */
typedef struct _PoseEstimatorObjectPose {
    PoseEstimatorKeypoint points[NODRA_POSE_KEYPOINT_COUNT];
    float totalScore;   /* the sum of the scores that went into the pose */
    int32_t pointCount; /* keypoints found */
    int32_t poseId;     /* the pose's index among those of one computation */
    float angle[3];     /* [0]: head-turn angle in radians (0 unless keypoints 0, 1, 2
                           and 17 are scored); [1], [2]: 0 */
} PoseEstimatorObjectPose;

/* One face (1364 bytes). */
typedef struct _PoseEstimatorObjectFace {
    PoseEstimatorKeypoint points[NODRA_FACE_LANDMARK_COUNT];
    float totalScore; /* always 0 */
} PoseEstimatorObjectFace;

/* Creates an estimator on net. An algorithm other than the codes above gives
   NODRA_STATUS_INVALID_ARGUMENT; *estimator is NULL unless 0 is returned. */
NODRA_API int nodraCreatePoseEstimator(NODRAPoseEstimator** estimator, NODRANetwork* net,
                                       unsigned algorithm);
/* Releases an estimator; NULL or any other pointer is ignored. */
NODRA_API void nodraDestroyPoseEstimator(NODRAPoseEstimator* estimator);
/* Analyses one host image (the formats and checks of nodraFormatConvert). A source
   format outside NODRA_SRC_IMAGE_* or a refused image gives
   NODRA_STATUS_INVALID_ARGUMENT; a network whose input is not one image of 3 planes,
   or that has fewer output planes than the algorithm reads,
   NODRA_STATUS_UNSUPPORTED_NETWORK. A compute that fails keeps the previous results. */
NODRA_API int nodraPoseEstimatorCompute(NODRAPoseEstimator* estimator, const void* src,
                                        int src_stride, unsigned src_width, unsigned src_height,
                                        unsigned src_format);
/* The number of face and pose records; NODRA_STATUS_INVALID_STATE while the network
   has no results. */
NODRA_API int nodraPoseEstimatorGetObjectCount(NODRAPoseEstimator* estimator, unsigned* count);
/* Copy record `index` of its kind (faces and poses are counted apart). A version
   other than NODRA_POSE_OBJECT_VERSION gives NODRA_STATUS_INVALID_VERSION, an index
   past the records NODRA_STATUS_INVALID_ARGUMENT, no results NODRA_STATUS_INVALID_STATE. */
NODRA_API int nodraPoseEstimatorGetObjectFace(NODRAPoseEstimator* estimator,
                                              PoseEstimatorObjectFace* out, unsigned index,
                                              unsigned version);
NODRA_API int nodraPoseEstimatorGetObjectPose(NODRAPoseEstimator* estimator,
                                              PoseEstimatorObjectPose* out, unsigned index,
                                              unsigned version);
/* Upper-body poses and hands are not computed: always NODRA_STATUS_INVALID_STATE,
   nothing read or written. */
NODRA_API int nodraPoseEstimatorGetObjectUpPose(NODRAPoseEstimator* estimator, void* out,
                                                unsigned index, unsigned version);
NODRA_API int nodraPoseEstimatorGetObjectHand(NODRAPoseEstimator* estimator, void* out,
                                              unsigned index, unsigned version);
/* Sets the multi-person thresholds from one value in [0, 1] (NaN or a value outside:
   NODRA_STATUS_INVALID_ARGUMENT): a pose needs a total score of threshold, a limb
   sample threshold / 8, a peak threshold / 4. The defaults are those of 0.4. */
NODRA_API int nodraPoseEstimatorSetThreshold(NODRAPoseEstimator* estimator, float threshold);

#ifdef __cplusplus
}
#endif

#endif
