export interface OnboardingWizardProps {
  onComplete: () => void;
}

// Stand-in until the set-up steps land.
export function OnboardingWizard(_props: OnboardingWizardProps) {
  return (
    <div className="onboard" data-screen="onboarding">
      <div className="onboard-panel" />
    </div>
  );
}
