# A text progress bar for long work (paths, cross-validation), shown only
# when asked for; `tick()` advances it by one step and `close()` ends it,
# `close(complete = TRUE)` at 100 % (work can end early: a pair with
# nothing left to fit skips its steps).
progress_bar <- function(steps, show) {
  if (!show || steps < 1) {
    return(list(tick = function() invisible(), close = function(complete = FALSE) invisible()))
  }
  bar <- utils::txtProgressBar(min = 0, max = steps, style = 3)
  done <- 0
  closed <- FALSE
  list(tick = function() {
    done <<- min(done + 1, steps)
    utils::setTxtProgressBar(bar, done)
  }, close = function(complete = FALSE) {
    if (!closed) {
      if (complete) utils::setTxtProgressBar(bar, steps)
      close(bar)
    }
    closed <<- TRUE
  })
}
