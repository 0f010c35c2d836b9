# Independent pieces of work (the folds of cross-validation and the path on
# all the data) run on the workers of the plan the user set with
# future::plan() when the future package is installed and the plan has
# more than one worker; otherwise they run here, one after the other, in
# their order. `run` names the function of Norvale's that does one task,
# `run(task, shared)`: a worker looks it up by name, since a function sent
# with a future has its environment (the whole namespace) walked at every
# launch. `shared` goes to each worker with every task, each task only to
# the worker that runs it, so a task carries what is its own. No task
# reads another's result, so every plan gives the same results as the run
# here.
#
# `here` runs them here whatever the plan.
#
# Under a parallel plan this process does the last task itself once the
# others have started, instead of waiting for them; the first task starts
# first, so the caller puts the longest there. `tick()` moves the progress
# bar once per task, as each result comes back (in the order of the tasks).
run_tasks <- function(tasks, run, shared, tick, here = FALSE) {
  task_function <- get(run, envir = topenv(), mode = "function")
  run_here <- function(task) {
    result <- task_function(task, shared)
    tick()
    result
  }
  last <- length(tasks)
  if (last < 2 || here || !parallel_plan()) return(lapply(tasks, run_here))
  futures <- vector("list", last - 1)
  # The workers and this process share the kernels' threads: each running
  # its own share of them keeps the cores from being oversubscribed, which
  # stalls every product (results do not depend on the count).
  threads <- max(1L, kernel_threads() %/% (min(future::nbrOfWorkers(), last - 1) + 1L))
  launch <- function(i) {
    futures[[i]] <<- future::future(quote({
                                      options(norvale.threads = threads)
                                      get(run, envir = asNamespace("Norvale"),
                                          mode = "function")(task, shared)
                                    }),
                                    substitute = FALSE,
                                    globals = list(run = run, task = tasks[[i]],
                                                   shared = shared, threads = threads),
                                    packages = "Norvale", seed = FALSE)
  }
  # A future made while every worker is busy waits for one: as many tasks
  # as there are workers start before the last one runs here, the rest
  # after it.
  first <- seq_len(min(future::nbrOfWorkers(), last - 1))
  for (i in first) launch(i)
  old <- options(norvale.threads = threads)
  mine <- tryCatch(task_function(tasks[[last]], shared), finally = options(old))
  for (i in setdiff(seq_len(last - 1), first)) launch(i)
  results <- lapply(futures, function(f) {
    result <- future::value(f)
    tick()
    result
  })
  tick()
  c(results, list(mine))
}

# Whether the current future plan runs tasks on more than one worker.
parallel_plan <- function() {
  requireNamespace("future", quietly = TRUE) && future::nbrOfWorkers() > 1
}
