// Levenberg-Marquardt least squares: lmfit's lmmin over MINPACK's lmdif.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    double ftol;       // relative error wanted in the sum of squares
    double xtol;       // relative error wanted in the parameters
    double gtol;       // orthogonality wanted between residuals and the Jacobian's columns
    double epsilon;    // step for the finite-difference Jacobian
    double stepbound;  // initial bound on steps
    int patience;      // at most patience * (n_par + 1) evaluations
    int scale_diag;    // 1: scale the parameters automatically
    FILE* msgfile;
    int verbosity;
    int n_maxpri;
    int m_maxpri;
} lm_control_struct;

typedef struct {
    double fnorm;  // norm of the residual vector at the end
    int nfev;      // evaluations made
    int outcome;   // index into lm_infmsg and lm_shortmsg (0 to 12)
    int userbreak;
} lm_status_struct;

// What each outcome means: 0 found zero; 1 to 3 converged (sum of squares, parameters, both);
// 4 trapped by degeneracy; 5 call limit exhausted; 6 to 8 failed (ftol, xtol, gtol too small);
// 9 out of memory; 10 improper input; 11 stopped by the user's break; 12 found NaN or Inf.
extern const char* lm_infmsg[];
extern const char* lm_shortmsg[];

// 30 times the double machine epsilon for each tolerance and the step; step bound 100;
// patience 100; automatic scaling; no output.
extern const lm_control_struct lm_control_double;

// Fits `par` (n_par values, start values in, results out) so that the m_dat residuals that
// `evaluate` writes to fvec have the least sum of squares. `evaluate` may set *userbreak to
// stop the fit.
void lmmin(int n_par, double* par, int m_dat, const void* data,
           void (*evaluate)(const double* par, int m_dat, const void* data, double* fvec,
                            int* userbreak),
           const lm_control_struct* control, lm_status_struct* status);

#ifdef __cplusplus
}
#endif
