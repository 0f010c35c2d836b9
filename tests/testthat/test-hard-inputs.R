# Inputs that once gave a silent wrong answer or a misleading message, each
# with the result or message it must give now.

set.seed(1)
hard_X <- outer(rnorm(30), rnorm(20)) * 3 + outer(rnorm(30), rnorm(20)) +
  matrix(rnorm(600, sd = 0.1), 30)

# What a call signals: "error" or "warning" with its message, or "none".
signal_of <- function(expr) {
  tryCatch({
    withCallingHandlers(force(expr), warning = function(w) stop(structure(
      class = c("caught_warning", "condition"), list(message = conditionMessage(w), call = NULL))))
    list(kind = "none", message = "")
  }, caught_warning = function(w) list(kind = "warning", message = conditionMessage(w)),
  error = function(e) list(kind = "error", message = conditionMessage(e)))
}

test_that("each hard input gives its error or warning", {
  cases <- list(
    list("tol below rounding", quote(norvale_fit(hard_X, lambda_v = 0.5, tol = 1e-17)),
         "error", "'tol' = 1e-17 lies below rounding.*at least 10 \\* .Machine\\$double.eps = 2.22e-15"),
    list("tol far below rounding, endless max_iter",
         quote(norvale_fit(hard_X, lambda_v = 0.5, tol = 1e-300, max_iter = .Machine$integer.max)),
         "error", "'tol' = 1e-300 lies below rounding"),
    list("path tol below rounding", quote(norvale_path(hard_X, lambda_u = 0, tol = 2e-15)),
         "error", "'tol' = 2e-15 lies below rounding"),
    list("fold_tol below rounding",
         quote(norvale_cv(hard_X, lambda_u = 0, folds = 3, seed = 1, fold_tol = 1e-17)),
         "error", "'fold_tol' = 1e-17 lies below rounding"),
    list("drop_below that drops everything",
         quote(smoothing_operator(grid_operator(30), 3, drop_below = 0.9)),
         "error", "'drop_below' = 0.9 drops every entry of the smoother"),
    # Its smallest eigenvalue is -0.0145.
    list("drop_below that leaves an indefinite smoother",
         quote(smoothing_operator(grid_operator(30), 100, drop_below = 0.03)),
         "error", "'drop_below' = 0.03 leaves a smoother that is not positive definite"),
    list("drop_below that keeps a definite smoother",
         quote(smoothing_operator(grid_operator(30), 100, drop_below = 0.01)), "none", ""))
  for (case in cases) {
    got <- signal_of(eval(case[[2]]))
    expect_identical(got$kind, case[[3]], label = case[[1]])
    expect_match(got$message, case[[4]], label = case[[1]])
  }
})

test_that("the smallest tolerance accepted is met", {
  # A converged change is rounding, a few times the epsilon: the smallest
  # tolerance accepted must leave room for it.
  fit <- norvale_fit(hard_X, lambda_v = 0.5, tol = 10 * .Machine$double.eps)
  expect_true(fit$converged)
  expect_lt(fit$iterations, 1000)
})
